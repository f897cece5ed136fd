// The fleet delivery path: an API client that publishes every payload into a
// JetStream stream. Send writes the payload to the on-disk outbox and returns;
// one publisher thread connects, makes sure the stream exists, publishes the
// outbox oldest first with a message ID that stays the same across resends,
// restarts and crashes (the stream's duplicate window removes resends), and
// removes a payload only after the stream's acknowledgement. Send, Start and
// Stop are safe from any thread; Stop is effective once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "api/sender.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "fleet/counters.h"
#include "fleet/outbox.h"
#include "fleet/settings.h"

namespace evr::fleet {

inline constexpr char kMethodHeader[] = "Eventrelay-Method";
// The machine ID of the publishing host (stable, unlike its name), and its
// host name as it is (the subject carries it escaped).
inline constexpr char kHostIDHeader[] = "Eventrelay-Host-Id";
inline constexpr char kHostHeader[] = "Eventrelay-Host";

struct Failure;

struct Timing {
  Duration connect = std::chrono::seconds(2);  // per connection attempt
  Duration wait = std::chrono::seconds(2);     // per acknowledgement and stream request
  Duration retry_min = std::chrono::milliseconds(250);
  Duration retry_max = std::chrono::seconds(30);
  Duration log_every = std::chrono::minutes(5);  // the same failure is logged again after this
  Duration stop_budget = std::chrono::seconds(5);  // publishing what is left at Stop
};

class JetStreamClient : public api::Client {
 public:
  JetStreamClient(Settings settings, std::string agent_version, Timing timing = {});
  ~JetStreamClient() override;

  // Opens the outbox and starts the publisher.
  Error Start() override;
  // Puts the payload in the outbox (the HTTPS client's request body, byte for
  // byte) and wakes the publisher. Fails only when the outbox can't take it.
  Error Send(const api::Method& method, std::string_view payload_json) override;
  Error Send(const api::Method& method, std::string_view payload_json, const api::Delivery& delivery) override;
  // Publishes what the outbox holds for up to the stop budget, then ends the
  // publisher; what is left stays in the outbox for the next start.
  Error Stop() override;

  const Settings& settings() const { return settings_; }

 private:
  struct Conn;
  struct Window;
  void Publisher();
  Result<std::unique_ptr<Conn>> Connect(Failure& f);

  // constant after construction
  const Settings settings_;
  const std::string agent_version_;
  const Timing timing_;
  const std::unique_ptr<Window> window_;  // the acknowledgements in flight (library thread and publisher)

  std::unique_ptr<Outbox> outbox_;  // set by Start before the publisher starts
  Mutex mu_;
  CondVar wake_;
  bool stopping_ EVR_GUARDED_BY(mu_) = false;
  bool pending_ EVR_GUARDED_BY(mu_) = false;  // Send added something since the publisher last looked
  std::thread publisher_;
  bool stopped_ = false;  // Stop's own, main thread
};

// The client of start-up when EVENTRELAY_NATS_URL is set: settings from the
// environment (problems logged), the agent version as the HTTPS client has it.
std::unique_ptr<api::Client> NewClient();

}  // namespace evr::fleet
