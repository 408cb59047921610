@0xa313edc150e35931;
# The types that the debug information of one binary declares.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kavel::network::gen::typeinfo");

interface BinaryTypeRegistry {
  # Loads and parses the debug file, giving up after `timeout` milliseconds.
  parseTypes @0 (timeout :UInt64) -> (result :OpenTypeResult);
  findNamed @1 (name :Text) -> (results :List(MaybeTypeDescription));
  resolve @2 (name :Text) -> (result :MaybeTypeDescription);
}

struct OpenTypeResult {
  kind @0 :OpenTypeResultKind;
  errorMsg @1 :Text;
}

enum OpenTypeResultKind {
  ok @0;
  couldNotOpenFile @1;
  couldNotParseFile @2;
  timeout @3;
}

# A type, or with errorKind the reason why there is none (in errorMsg).
struct MaybeTypeDescription {
  typeKind @0 :TypeDescriptionKind;
  size @1 :UInt64;
  name @2 :Data;
  mangledName @3 :Data;
  fields @4 :List(MaybeField);
  errorMsg @5 :Text;
}

struct MaybeField {
  type @0 :MaybeTypeDescription;
  name @1 :Data;
  offset @2 :UInt64;
  bitfieldPosition @3 :UInt8;
  bitfieldLength @4 :UInt8;
  itemValue @5 :UInt64;
}

enum TypeDescriptionKind {
  noneKind @0;
  errorKind @1;
  voidKind @2;
  u8Kind @3;
  u16Kind @4;
  u32Kind @5;
  u64Kind @6;
  u128Kind @7;
  i8Kind @8;
  i16Kind @9;
  i32Kind @10;
  i64Kind @11;
  i128Kind @12;
  f16Kind @13;
  f32Kind @14;
  f48Kind @15;
  f64Kind @16;
  f80Kind @17;
  f128Kind @18;
  boolKind @19;
  classKind @20;
  structKind @21;
  interfaceKind @22;
  enumKind @23;
  unionKind @24;
  pointerKind @25;
  arrayKind @26;
  classDeclarationKind @27;
  structDeclarationKind @28;
  interfaceDeclarationKind @29;
  unionDeclarationKind @30;
  enumDeclarationKind @31;
}
