/*
 * Turns one ordered queue of control requests and the agent's result into status reports and an
 * exit code. RunService hands a body to the system's dispatcher, which calls it with the inbox and
 * a reporter; ExecuteService does the work behind such a body. Its loop ends on whichever comes
 * first, the agent's result or a stop, and the stopped state is left for the caller to report with
 * the returned exit code.
 */
#include "platform/service_host.h"

#include <exception>
#include <thread>

#include "platform/platform.h"

namespace edge::platform {

ServiceExit ExecuteService(const std::shared_ptr<ServiceInbox>& inbox, const StatusReporter& report,
                           std::function<Result<void>(const Cancellation&)> agent,
                           std::chrono::nanoseconds stop_wait) {
  report({ServiceState::kStartPending, false});
  const Cancellation ctx;
  try {
    // Captured by value: when the stop wait runs out, the detached thread still needs the inbox
    // and the cancellation.
    std::thread([inbox, ctx, agent = std::move(agent)] {
      // Stays true when agent throws a std::exception, so that too is posted as a failure.
      bool failed = true;
      try {
        failed = !agent(ctx);
      } catch (const std::exception&) {
      }
      inbox->PostResult(failed);
    }).detach();
  } catch (const std::system_error&) {
    return {true, 1};  // no thread for the agent: it never ran
  }
  report({ServiceState::kRunning, true});

  for (;;) {
    const ServiceInbox::Item item = inbox->Wait(std::chrono::steady_clock::time_point::max());
    if (item.kind == ServiceInbox::Item::kResult) {
      ctx.Cancel();
      if (item.failed) return {true, 1};
      return {false, 0};
    }
    if (item.kind != ServiceInbox::Item::kRequest) continue;
    switch (item.request.control) {
      case ServiceControl::kInterrogate:
        report(item.request.current);
        break;
      case ServiceControl::kStop:
      case ServiceControl::kShutdown:
        report({ServiceState::kStopPending, false});
        // Must come before the wait, since the agent learns of the stop only through ctx.
        ctx.Cancel();
        (void)inbox->WaitResult(std::chrono::steady_clock::now() + stop_wait);
        return {false, 0};
      case ServiceControl::kOther:
        break;
    }
  }
}

Result<void> RunService(std::function<ServiceExit(const std::vector<std::string>& args,
                                                  const std::shared_ptr<ServiceInbox>& inbox,
                                                  const StatusReporter& report)>
                            body) {
  std::string error;
  if (!os::RunServiceDispatcher(std::string(kServiceName), std::move(body), &error)) {
    return Fail(Error(error));
  }
  return {};
}

}  // namespace edge::platform
