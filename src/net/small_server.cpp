#include "net/small_server.h"

#include <boost/beast/http/field.hpp>

namespace edge::net {

namespace http = boost::beast::http;

namespace {

ServerOptions serverOptions(const SmallServerOptions& o) {
  ServerOptions s;
  s.headerTimeout = o.headerTimeout;
  s.requestTimeout = o.writeTimeout;  // the request is its header: this bounds the answer
  s.maxConnections = o.maxConnections;
  s.refuseAtCap = true;
  s.acceptBackoffFirst = o.acceptBackoffFirst;
  s.acceptBackoffMax = o.acceptBackoffMax;
  s.headerLimit = o.headerLimit;
  s.headerTooLarge = http::status::bad_request;
  s.requestsPerConnection = o.requestsPerConnection;
  return s;
}

}  // namespace

SmallServer::SmallServer(boost::asio::io_context& ioc, SmallServerOptions opts)
    : server_(ioc, serverOptions(opts)) {}

void SmallServer::Serve(SmallHandler handler) {
  server_.Serve(
      [h = std::move(handler)](ServerRequest& req) -> boost::asio::awaitable<ServerResponse> {
        // No body is taken: reading one of more than no bytes fails, and the body left unread
        // ends the connection after the answer.
        if (auto body = co_await req.ReadBody(0); !body) {
          SmallResponse bad{http::status::bad_request, 11};
          bad.set(http::field::content_type, "text/plain; charset=utf-8");
          bad.body() = "bad request\n";
          co_return bad;
        }
        const auto& head = req.header();
        co_return h(SmallRequest{head.method(), std::string(head.target())});
      });
}

}  // namespace edge::net
