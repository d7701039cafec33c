// At most once over several devices across many crashes: the cloud sends streams of
// requests spread over six devices, some carrying an id it sent before, now and then
// addressed to another device than the first time; the agent is killed with SIGKILL at a
// random moment (while the stream is still being sent, or while devices hold requests),
// restarted, killed again. No request id ever reaches a device twice, on one device or
// across devices; every repeat is answered with the recorded answer or "result_unknown";
// and within one session each device receives the requests it was sent in the order the
// cloud sent them.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/base64.h"
#include "campaign.h"
#include "proto/frame.h"
#include "support/fake_cloud.h"
#include "support/fake_device.h"

namespace edge::campaign {
namespace {

constexpr int kDevices = 6;
// Names the send a device request came from, "round:position": a repeat carries the
// same request id as the first send, but its own marker.
constexpr const char* kSendHeader = "X-Campaign-Send";

// What device `device` answers for request `id`; a journal answer repeats it exactly.
std::string DeviceAnswer(int device, const std::string& id) {
  return "<ok device=\"" + std::to_string(device) + "\">" + id + "</ok>";
}

struct Send {
  int round = 0;
  int position = 0;  // within the round, from 0
  std::string id;
  int device = 0;  // device_id, 1-based
};

std::string DeviceRequestFrame(const Send& s, const std::string& session) {
  proto::HTTPRequest r;
  r.RequestID = s.id;
  r.OperationID = "op-" + s.id;
  r.SessionID = session;
  r.ConfigVersion = kConfigVersion;
  r.DeviceID = static_cast<uint64_t>(s.device);
  r.Method = "PUT";
  r.Path = "/ISAPI/AccessControl/RemoteControl/door/1";
  r.Header[kSendHeader] = {std::to_string(s.round) + ":" + std::to_string(s.position)};
  r.Body = "<RemoteControlDoor><cmd>open</cmd><id>" + s.id + "</id></RemoteControlDoor>";
  r.DeadlineMs = UnixMillis(RealNow()) + 60000;
  return proto::Encode(proto::kTypeHTTPRequest, r).value();
}

// One request as a device received it.
struct Arrival {
  int device = 0;
  std::string id;
  int round = -1, position = -1;  // from the send marker
};

std::vector<Arrival> Arrivals(const std::vector<std::unique_ptr<fake::FakeDevice>>& devs) {
  std::vector<Arrival> all;
  for (int k = 0; k < kDevices; ++k) {
    for (const auto& r : devs[k]->Requests()) {
      Arrival a;
      a.device = k + 1;
      a.id = RequestIDIn(r.body);
      const std::string mark = r.Header(kSendHeader);
      const size_t colon = mark.find(':');
      if (colon != std::string::npos) {
        a.round = std::atoi(mark.substr(0, colon).c_str());
        a.position = std::atoi(mark.substr(colon + 1).c_str());
      }
      all.push_back(a);
    }
  }
  return all;
}

TEST(RequestsDevicesKillCampaign, SeveralDevicesNoIdReachesAnyDeviceTwiceAndOrderHolds) {
  const int kills = Kills();
  auto rng = Rng("requests over devices");
  fake::FakeCloud cloud;
  std::mutex mu;
  std::mt19937 device_rng(rng());
  std::vector<std::unique_ptr<fake::FakeDevice>> devs;
  std::vector<proto::DeviceMapping> mapping;
  for (int k = 0; k < kDevices; ++k) {
    devs.push_back(std::make_unique<fake::FakeDevice>());
    devs.back()->SetHandler([&, device = k + 1](const fake::DeviceRequest& r) {
      fake::DeviceReply reply = fake::DeviceReply::Ok(DeviceAnswer(device, RequestIDIn(r.body)));
      std::uniform_int_distribution<int> delay(0, 80);
      std::lock_guard lock(mu);
      reply.delay = std::chrono::milliseconds(delay(device_rng));
      return reply;
    });
    mapping.push_back({static_cast<uint64_t>(k + 1), devs.back()->ip(), devs.back()->port()});
  }
  AgentDir d("campaign-requests-devices", cloud.url(), 0);
  d.cfg.EventListen = "127.0.0.1:0";
  ASSERT_TRUE(d.Prepare(mapping));

  std::vector<Send> sent;                  // every send, in order
  std::map<std::string, int> first_round;  // id -> round of its first send
  std::vector<std::string> ids;            // every id, once
  std::map<std::string, int> first_device;
  int64_t next_id = 1, repeats = 0, cross_device = 0, answers = 0, killed_mid_stream = 0;
  int64_t repeats_after_restart = 0, from_journal = 0, unknown = 0, order_checked = 0;
  struct Answer {
    int round;
    std::string id, kind, body;
    int status;
    bool not_sent;
    std::string data;
  };
  std::vector<Answer> all_answers;

  for (int round = 0; round < kills; ++round) {
    const size_t from = cloud.frame_count();
    AgentProcess agent(d);
    ASSERT_TRUE(agent.started());
    auto hello = cloud.WaitForFrame("hello", 30s, from);
    ASSERT_TRUE(hello) << Tail(d.out);
    auto conn = cloud.Connection(hello->connection);
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->session_id.empty());

    std::uniform_int_distribution<int> count(8, 20), coin(0, 99), pause(0, 15);
    std::uniform_int_distribution<int> pick_device(1, kDevices);
    const int n = count(rng);
    // The kill comes after `kill_after` sends and a random pause: a third of the rounds
    // are cut while the stream is still being sent.
    const int kill_after = coin(rng) < 33 ? std::uniform_int_distribution<int>(1, n - 1)(rng) : n;
    if (kill_after < n) ++killed_mid_stream;
    for (int i = 0; i < kill_after; ++i) {
      Send s;
      s.round = round;
      s.position = i;
      if (!ids.empty() && coin(rng) < 35) {
        s.id = ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng)];
        // Mostly the same device again, as a cloud repeating itself sends it; now and then
        // another, which must not run it either.
        s.device = coin(rng) < 25 ? pick_device(rng) : first_device[s.id];
        if (s.device != first_device[s.id]) ++cross_device;
        ++repeats;
      } else {
        s.id = "m-" + std::to_string(next_id++);
        s.device = pick_device(rng);
        ids.push_back(s.id);
        first_round[s.id] = round;
        first_device[s.id] = s.device;
      }
      sent.push_back(s);
      ASSERT_TRUE(cloud.SendText(DeviceRequestFrame(s, conn->session_id), hello->connection));
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
    ASSERT_TRUE(agent.alive()) << "the agent ended by itself, status " << agent.exit_status()
                               << "\n"
                               << Tail(d.out);
    agent.Kill();

    for (const auto& f : cloud.Frames(hello->connection)) {
      if (f.type != "http_response") continue;
      ++answers;
      EXPECT_EQ(f.DataString("session_id"), conn->session_id) << f.data;
      all_answers.push_back({round, f.DataString("request_id"), f.DataString("error_kind"),
                             Base64Decode(f.DataString("body")).value_or("<not base64>"),
                             static_cast<int>(f.DataInt("status")), f.DataBool("not_sent"),
                             f.data});
    }
  }

  // A request the agent wrote just before the last kill may still be on its way: once a
  // device has seen each of its connections closed, it has read all they carried.
  for (const auto& dev : devs) {
    for (const auto& c : dev->Connections()) {
      EXPECT_TRUE(dev->WaitForClosed(c.id, 10s)) << "connection " << c.id << " still open";
    }
  }
  const auto arrivals = Arrivals(devs);

  // At most once: no id at two devices, none twice at one; each arrival matches a send.
  std::map<std::string, std::vector<const Arrival*>> by_id;
  std::map<std::pair<int, int>, const Send*> send_at;
  for (const auto& s : sent) send_at[{s.round, s.position}] = &s;
  int64_t double_executions = 0, unmatched = 0;
  for (const auto& a : arrivals) {
    if (a.id.empty()) continue;  // not one of the campaign's requests (a probe)
    by_id[a.id].push_back(&a);
    auto it = send_at.find({a.round, a.position});
    if (it == send_at.end() || it->second->id != a.id || it->second->device != a.device) {
      ++unmatched;
      ADD_FAILURE() << "device " << a.device << " got " << a.id << " marked " << a.round << ":"
                    << a.position << ", which no send of the cloud matches";
    }
  }
  for (const auto& [id, list] : by_id) {
    if (list.size() > 1) {
      ++double_executions;
      std::string where;
      for (const auto* a : list) {
        where += " device " + std::to_string(a->device) + " (send " + std::to_string(a->round) +
                 ":" + std::to_string(a->position) + ")";
      }
      ADD_FAILURE() << "request " << id << " reached a device " << list.size()
                    << " times:" << where;
    }
  }

  // Per-device order within a session: the arrivals of one device in one round (one agent
  // process, one session) come in the order the cloud sent them.
  std::map<std::pair<int, int>, std::vector<int>> positions;  // (device, round) -> positions
  for (const auto& a : arrivals) {
    if (a.round >= 0) positions[{a.device, a.round}].push_back(a.position);
  }
  int64_t out_of_order = 0;
  for (const auto& [key, p] : positions) {
    order_checked += static_cast<int64_t>(p.size());
    if (!std::is_sorted(p.begin(), p.end()) || std::adjacent_find(p.begin(), p.end()) != p.end()) {
      ++out_of_order;
      std::string seq;
      for (int x : p) seq += " " + std::to_string(x);
      ADD_FAILURE() << "device " << key.first << " in round " << key.second
                    << " received sends out of order:" << seq;
    }
  }

  // Every answer: the answer of the device that ran the id (a first execution or a copy
  // from the journal), or "result_unknown" for an id that had been sent before.
  std::map<std::pair<int, std::string>, int> sends_in_round;
  for (const auto& s : sent) ++sends_in_round[{s.round, s.id}];
  std::vector<std::string> bad;
  for (const auto& a : all_answers) {
    auto fr = first_round.find(a.id);
    if (fr == first_round.end()) {
      bad.push_back("an answer for an id never sent: " + a.data);
      continue;
    }
    if (sends_in_round[{a.round, a.id}] == 0) {
      bad.push_back("an answer in round " + std::to_string(a.round) +
                    " for an id not sent in it: " + a.data);
      continue;
    }
    const bool sent_before = fr->second < a.round || sends_in_round[{a.round, a.id}] > 1;
    const auto ran = by_id.find(a.id);
    if (a.kind.empty()) {
      const bool ran_once = ran != by_id.end() && ran->second.size() == 1;
      if (a.status != 200 || !ran_once ||
          a.body != DeviceAnswer(ran->second.front()->device, a.id)) {
        bad.push_back("an answer no device gave: " + a.data);
        continue;
      }
      if (fr->second < a.round && ran->second.front()->round < a.round) {
        ++repeats_after_restart;
        ++from_journal;
      }
    } else if (a.kind == "result_unknown") {
      if (!sent_before || a.not_sent) {
        bad.push_back("\"result_unknown\" for a first send: " + a.data);
        continue;
      }
      if (fr->second < a.round) {
        ++repeats_after_restart;
        ++unknown;
      }
    } else {
      bad.push_back("refused: " + a.data);
    }
  }
  for (size_t i = 0; i < bad.size() && i < 5; ++i) ADD_FAILURE() << bad[i];

  size_t device_calls = 0;
  for (const auto& [id, list] : by_id) device_calls += list.size();
  std::printf(
      "[campaign] requests over %d devices: kills %d (%lld during the stream), sends %zu "
      "(repeats %lld, %lld of them to another device), answers %lld, device calls %zu, double "
      "executions %lld, arrivals out of order %lld (of %lld checked), repeats after a restart "
      "%lld: from the journal %lld, result_unknown %lld, otherwise %zu\n",
      kDevices, kills, static_cast<long long>(killed_mid_stream), sent.size(),
      static_cast<long long>(repeats), static_cast<long long>(cross_device),
      static_cast<long long>(answers), device_calls, static_cast<long long>(double_executions),
      static_cast<long long>(out_of_order), static_cast<long long>(order_checked),
      static_cast<long long>(repeats_after_restart), static_cast<long long>(from_journal),
      static_cast<long long>(unknown), bad.size());
  EXPECT_EQ(double_executions, 0);
  EXPECT_EQ(unmatched, 0);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_TRUE(bad.empty());
  // The campaign did something: every device was called, several in one round, and
  // repeats came after restarts.
  for (int k = 0; k < kDevices; ++k) {
    EXPECT_GT(devs[k]->Requests().size(), 0u) << "device " << k + 1 << " was never called";
  }
  EXPECT_GT(order_checked, 0);
  if (kills >= 4) {
    EXPECT_GT(repeats_after_restart, 0);
    EXPECT_GT(answers, 0);
  }
}

}  // namespace
}  // namespace edge::campaign
