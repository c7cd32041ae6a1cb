// Boost.Asio and Boost.Beast in their separate-compilation mode: their
// non-template code is compiled here once, instead of in every file that
// uses a socket or a WebSocket stream. Every user links orvo_beast, which
// sets the two macros, so that no file compiles the header-only forms.

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
