// Asio's and Beast's own compiled code (the sockets, the scheduler, TLS, the HTTP parser, the
// WebSocket framing helpers), built once here instead of inline in every file that uses them:
// oskelo_platform builds and hands out both libraries in their separate-compilation mode.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
