// Publishing to sessions of the graphical client, the sessions themselves and the bookmarks of
// the server: part of the server methods' list (register_server_methods places them).
#include "python/pch.hpp"

#include "python/method_registration.hpp"

namespace kavel::python {

void register_session_and_bookmark_methods(ConnectionClass& cls) {}

}  // namespace kavel::python
