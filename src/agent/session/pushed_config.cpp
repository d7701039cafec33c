// Pushed configuration and credential rotation, both handled on the session loop.
#include <boost/asio/ip/address.hpp>
#include <set>

#include "agent/agent.h"
#include "store/store.h"

namespace edge::agent {

namespace asio = boost::asio;

namespace {

// An IP literal (no host names, no zone), a port in 1..65535 and a device id.
bool validMapping(const proto::DeviceMapping& m) {
  if (m.DeviceID == 0 || m.Port < 1 || m.Port > 65535) return false;
  // make_address accepts an IPv6 zone suffix, so an address such as fe80::1%eth0 would parse; the
  // percent sign is refused before that.
  if (m.IP.empty() || m.IP.find('%') != std::string::npos) return false;
  boost::system::error_code ec;
  asio::ip::make_address(m.IP, ec);
  return !ec;
}

}  // namespace

// Bad mappings are dropped one by one, not the whole config, so a version with some unusable
// devices is still stored and acknowledged. A failed save returns early: the old config stays in
// force and no ack is sent.
asio::awaitable<void> Agent::applyConfig(proto::Config c) {
  std::vector<proto::DeviceMapping> kept;
  for (auto& m : c.Devices) {
    if (validMapping(m)) {
      kept.push_back(std::move(m));
    } else {
      peerLog.Printf("server", "[配置] 忽略不合法的设备映射 %s", loggable(Sprintf("%+v", m)));
    }
  }
  c.Devices = std::move(kept);
  // Stored before it is acknowledged or put in force: an unstored one is pushed again.
  auto saved = co_await onStore([&] { return st.SaveConfig(c); });
  if (!saved) {
    log->Printf("[配置] 落盘失败,不确认: %v", saved.error());
    co_return;
  }
  auto record = std::make_shared<const proto::Config>(c);
  {
    MutexLock l(mu);
    config = record;
    std::set<uint64_t> ids;
    for (const auto& m : record->Devices) ids.insert(m.DeviceID);
    // Heartbeats report every entry in statuses, so a device that is no longer mapped must leave
    // here or it would go on being reported.
    std::erase_if(statuses, [&](const auto& kv) { return !ids.contains(kv.first); });
  }
  log->Printf("[配置] 版本 %d,状态 %s,设备 %d 台", record->ConfigVersion, loggable(record->State),
              record->Devices.size());
  probeNow.Notify();
  markStatus();
  // Only the active state lifts a suspension; any other state leaves it as it is.
  if (record->State == proto::kStateActive) co_await resume();
  co_await send(proto::kTypeConfigAck, proto::ConfigAck{record->ConfigVersion});
  signalEvents();
}

// Returns true only once the new credential is stored. handleFrame then ends the session as
// "credential_rotated", which brings the reconnect with it. False keeps the session running.
asio::awaitable<bool> Agent::rotateCredential(std::string token, int64_t credVersion,
                                              int64_t notAfter) {
  auto stored = co_await onStore([this] { return st.Credentials(); });
  if (!stored || !*stored || token.empty()) co_return false;
  store::Credentials c = **stored;
  // The current pair must move to the Prev fields before Token and CredVersion are overwritten
  // below.
  c.PrevToken = c.Token;
  c.PrevCredVersion = c.CredVersion;
  c.Token = std::move(token);
  c.CredVersion = credVersion;
  c.NotAfter = notAfter;
  auto saved = co_await onStore([&] { return st.SaveCredentials(c); });
  if (!saved) {
    log->Printf("[凭据] 新凭据落盘失败: %v", saved.error());
    co_return false;
  }
  co_await send(proto::kTypeRotateAck, proto::RotateAck{credVersion});
  log->Printf("[凭据] 已收到新凭据 v%d,重连确认", credVersion);
  co_return true;
}

}  // namespace edge::agent
