#include "reporter/sentry_sink.h"

#include <deque>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/mutex.h"
#include "core/number.h"

namespace evr::reporter {

using logger::Core;
using logger::Entry;
using logger::Level;
using logger::S;

std::map<std::string, std::string> LoadSentryTags(const std::string& path) {
  std::map<std::string, std::string> tags;
  auto content = ReadWholeFile(path);
  if (!content.ok()) {
    // The file is optional: without it reports carry only the "component"
    // tag, which is no fault. One that is there but cannot be read is.
    if (content.error().IsNotFound()) {
      S().Debugw("no sentry tags file", {logger::Str("path", path)});
    } else {
      S().Errorw("Failed to read sentry tags file", {logger::Str("path", path), logger::Err(content.error())});
    }
    return tags;
  }
  if (Error err = ParseSentryTags(*content, &tags)) {
    S().Errorw("Failed to parse sentry tags JSON", {logger::Str("path", path), logger::Err(err)});
  }
  return tags;
}

Error ParseSentryTags(std::string_view text, std::map<std::string, std::string>* tags) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
  if (!doc.is_object()) return Error::New(fmt::format("expected a JSON object, found {}", doc.type_name()));
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : doc.items()) {
    if (key == "name" || key == "version" || key == "firewall" || key == "strategy") continue;
    std::string text_value;
    switch (value.type()) {
      case nlohmann::json::value_t::string: text_value = value.get<std::string>(); break;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float: text_value = FormatG(value.get<double>()); break;
      case nlohmann::json::value_t::boolean: text_value = value.get<bool>() ? "true" : "false"; break;
      case nlohmann::json::value_t::null: break;
      default: text_value = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); break;
    }
    out[key] = std::move(text_value);
  }
  *tags = std::move(out);
  return {};
}

namespace {

const char* ReportLevel(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warning";
    case Level::Error: return "error";
    default: return "fatal";
  }
}

class SentryCore : public Core {
 public:
  SentryCore(std::shared_ptr<Client> client, std::map<std::string, std::string> tags)
      : client_(std::move(client)), tags_(std::move(tags)),
        max_crumbs_(static_cast<size_t>(client_->options().max_breadcrumbs)) {}

  bool Enabled(Level l) const override { return l >= Level::Info; }

  void Write(const Entry& e) override {
    if (e.level >= Level::Error) {
      Event ev;
      ev.level = ReportLevel(e.level);
      ev.timestamp = e.time;
      ev.message = e.message;
      ev.tags = tags_;
      for (const auto& f : e.fields) ev.extra.emplace_back(f.key, f.json);
      {
        MutexLock lk(mu_);
        ev.breadcrumbs.assign(crumbs_.begin(), crumbs_.end());
      }
      client_->CaptureEvent(std::move(ev));
      // The process may end right after this entry: give the report its chance.
      if (e.level >= Level::Panic) client_->Flush(std::chrono::seconds(5));
    }
    if (max_crumbs_ == 0) return;
    Breadcrumb b;
    b.timestamp = e.time;
    b.message = e.message;
    b.level = ReportLevel(e.level);
    b.category = "log";
    for (const auto& f : e.fields) b.data.emplace_back(f.key, f.json);
    MutexLock lk(mu_);
    crumbs_.push_back(std::move(b));
    while (crumbs_.size() > max_crumbs_) crumbs_.pop_front();
  }

 private:
  // Constant after construction.
  std::shared_ptr<Client> client_;
  std::map<std::string, std::string> tags_;
  size_t max_crumbs_;
  Mutex mu_;
  // The sink's own breadcrumb scope, oldest first.
  std::deque<Breadcrumb> crumbs_ EVR_GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<Core> NewSentryCore(std::shared_ptr<Client> client,
                                    std::map<std::string, std::string> tags) {
  return std::make_shared<SentryCore>(std::move(client), std::move(tags));
}

Error AddSentryHandler(std::shared_ptr<Client> client, const SinkOptions& opts, Clock& clock) {
  if (!client) return Error::New("no error-reporting client");
  auto tags = LoadSentryTags(opts.tags_file);
  tags["component"] = "system";
  logger::SamplingOptions so;
  so.first = opts.sampling_first > 0 ? opts.sampling_first : 100;
  so.thereafter = opts.sampling_thereafter > 0 ? opts.sampling_thereafter : 100;
  so.tick = opts.sampling_period > Duration::zero() ? opts.sampling_period : std::chrono::minutes(10);
  auto sink = logger::NewSamplerCore(NewSentryCore(std::move(client), std::move(tags)), so, clock);
  logger::Logger& cur = S();
  logger::SetS(std::make_shared<logger::Logger>(logger::NewTeeCore({cur.core(), sink}), cur.options()));
  return {};
}

}  // namespace evr::reporter
