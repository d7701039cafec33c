// The service handler's logic, apart from the Win32 calls: status reports over a stream
// of change requests, the agent task, the stop wait and the exit code. The Windows
// dispatcher (service_win32.cpp) feeds it; tests feed it with a fake dispatcher.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/os.h"

namespace edge::platform {

using os::ChangeRequest;
using os::ServiceControl;
using os::ServiceExit;
using os::ServiceInbox;
using os::ServiceState;
using os::ServiceStatus;
using os::StatusReporter;

// How long a stop or shutdown request waits for the agent before the service reports
// stopped anyway.
inline constexpr std::chrono::seconds kServiceStopWait{20};

// Runs the agent as a service:
//  1. reports start pending; starts a task running `agent` with a fresh cancellation,
//     whose result goes to the inbox's slot of one; reports running (stop and shutdown
//     accepted) without waiting for the agent to be ready;
//  2. then, for each item in order of arrival:
//     - the agent's result: fires the cancellation and returns exit code 0, or the
//       service-specific code 1 when the agent failed;
//     - interrogate: reports the status that came with the request;
//     - stop or shutdown: reports stop pending, fires the cancellation, waits for the
//       agent's result at most `stop_wait` and returns exit code 0 whatever it was;
//     - any other control is ignored.
// The three parties (dispatcher thread, this handler, the agent task) share only the
// cancellation and the inbox; the agent task may outlive this call.
ServiceExit ExecuteService(const std::shared_ptr<ServiceInbox>& inbox, const StatusReporter& report,
                           std::function<Result<void>(const Cancellation&)> agent,
                           std::chrono::nanoseconds stop_wait = kServiceStopWait);

// Runs the process as the service `QuorvaneEdgeAgent` under the service control manager,
// with `agent` as the work of ExecuteService; returns once the service has stopped, or
// the dispatcher's error (for example when the service manager did not start us).
Result<void> RunService(std::function<ServiceExit(const std::vector<std::string>& args,
                                                  const std::shared_ptr<ServiceInbox>& inbox,
                                                  const StatusReporter& report)>
                            body);

}  // namespace edge::platform
