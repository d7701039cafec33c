// Work reached from the run loop that later parts of the agent carry out: event
// acknowledgements, the event intake and the uploader. Until they are filled in,
// acknowledgements are ignored, device pushes get 503, and the uploader only
// wait for the run to end.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/agent.h"

namespace edge::agent {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

void Agent::onEventAck(const proto::EventAck&) {}

asio::awaitable<HttpResponse> Agent::eventRequest(HttpRequest req, std::string) {
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  HttpResponse res;
  res.version(req.version());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  if (path == "/edge/isapi/event" || path.starts_with("/edge/isapi/event/")) {
    res.result(http::status::service_unavailable);
    res.body() = "event intake not available\n";
  } else {
    res.result(http::status::not_found);
    res.body() = "404 page not found\n";
  }
  co_return res;
}

namespace {
// Waits on a loop's signal until the run ends.
asio::awaitable<void> idleLoop(const Cancellation& ctx, Signal* sig) {
  while (!ctx.Cancelled()) {
    if (sig) {
      co_await (sig->Wait() || ctx.Wait());
    } else {
      co_await ctx.Wait();
    }
  }
}
}  // namespace

asio::awaitable<void> Agent::uploaderLoop() { co_await idleLoop(runCtx, &eventSignal); }

}  // namespace edge::agent
