@0x80ea555f611a3d48;
# Named sessions of the companion graphical client: publish a transition or an address to
# a session, or subscribe to what others publish.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kavel::network::gen");

using Address = import "/trace/types.capnp".Address;

# The parameter that names the session is spelled `session_name` in every method.
interface Sessions {
  struct Session {
    name @0 :Text;
    subscriberCount @1 :UInt64;
  }

  # Holding it keeps the subscription; dropping it ends it.
  interface Subscription {}

  interface Subscriber {
    onPublishTransition @0 (transition :UInt64) -> ();
    onPublishAddress @1 (address :Address, size :UInt64, addressName :Text) -> ();
  }

  subscribe @0 (session_name :Text, subscriber :Subscriber) -> (subscription :Subscription);
  publishTransition @1 (session_name :Text, transition :UInt64) -> (wasNotified :Bool);
  listSessions @2 () -> (sessions :List(Session));
  pingSession @3 (session_name :Text) -> (subscriberCount :UInt64);
  publishAddress @4 (session_name :Text, address :Address, size :UInt64, addressName :Text)
      -> (wasNotified :Bool);
}
