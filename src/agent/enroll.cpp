// Placeholder until enrollment lands: fails with a clear error.
#include "agent/enroll.h"

namespace edge::agent {

Result<store::Credentials> Activate(const Cancellation&, store::Store&, std::string_view,
                                    const config::Config&, std::FILE*) {
  return Fail(Error("激活功能尚未完成"));
}

std::string localIP(std::string_view) { return ""; }

}  // namespace edge::agent
