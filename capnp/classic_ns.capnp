@0x8affbb1642fed0e1;
# The classic request channel: a numbered service and its arguments in the classic byte format.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kavel::network::gen");

interface NetworkService {
  call @0 (serviceId :UInt16, service :Data) -> (result :Data);
}
