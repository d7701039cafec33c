// The portable half of the platform layer: words the system's answers as errors.
#include "platform/platform.h"

#include "base/format.h"

namespace edge::platform {

Result<bool> isWindowsService() {
  std::string err;
  const bool yes = os::IsWindowsService(&err);
  // With err empty, false is a real answer, as when the parent process has already gone; text in
  // err means the question itself went unanswered.
  if (!err.empty()) return Fail(Error(err));
  return yes;
}

std::vector<std::string> CommandLine(int argc, char** argv) { return os::CommandLine(argc, argv); }

void WriteText(std::FILE* f, std::string_view text) { os::WriteText(f, text); }

Result<void> InstallService(const std::string& configArg,
                            const std::function<std::string()>& failureText) {
  os::ServiceSpec def{std::string(kServiceName),
                      std::string(kServiceDisplayName),
                      std::string(kServiceDescription),
                      {"run", "-config", configArg}};
  os::ServiceOutcome o = os::InstallService(def);
  // stopped is set only when the service was seen to stop during the watch, so a start the system
  // refused never asks failureText. An empty reason leaves the system's text alone; "port in use"
  // over "exit 1" gives "port in use(exit 1)". The step is untouched, so InstallResult still picks
  // the wording by it.
  if (o.stopped && failureText) {
    if (std::string why = failureText(); !why.empty()) o.error = why + "(" + o.error + ")";
  }
  return InstallResult(o);
}

Result<void> InstallResult(const os::ServiceOutcome& o) {
  const Error cause(o.error);
  switch (o.step) {
    case os::ServiceStep::kNone:
      return {};
    case os::ServiceStep::kConnect:
      return Fail(Errorf("连接服务管理器失败(需管理员权限): %w", cause));
    case os::ServiceStep::kExists:
      // This step comes with no error text from the system, so the name is all there is to tell.
      return Fail(Errorf("服务 %s 已存在", kServiceName));
    case os::ServiceStep::kStart:
      return Fail(Errorf("服务启动失败，已清理本次注册: %w", cause));
    case os::ServiceStep::kStartCleanup:
      // The service is still registered here, so the cleanup error is given beside the start
      // error.
      return Fail(
          Errorf("服务启动失败: %w；清理已注册服务失败: %v", cause, Error(o.cleanup_error)));
    default:  // unsupported, executable path, creation: the system's text as it is
      return Fail(cause);
  }
}

Result<void> UninstallService() {
  return UninstallResult(os::UninstallService(std::string(kServiceName)));
}

Result<void> UninstallResult(const os::ServiceOutcome& o) {
  switch (o.step) {
    case os::ServiceStep::kNone:
      return {};
    case os::ServiceStep::kMissing:
      return Fail(Errorf("服务 %s 不存在", kServiceName));
    default:  // unsupported, connect, delete: the system's text as it is
      return Fail(Error(o.error));
  }
}

}  // namespace edge::platform
