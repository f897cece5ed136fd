#include "scoperun/time_reporter.h"

#include <errno.h>
#include <unistd.h>

#include "cgroups_collector/message/message.h"
#include "core/fd.h"

namespace evr::scoperun {

namespace {
void PrintLine(int fd, std::string_view line) {
  std::string s(line);
  s += '\n';
  (void)WriteAll(fd, s);
}
}  // namespace

RunFunc timeReporter(TimeReporterOptions opts) {
  return [o = std::move(opts)](sentryLogger& log, const std::string& command, const std::vector<std::string>& args,
                               int out_fd, int err_fd) -> int {
    // The run time is a span: measured on the monotonic clock, so a step of
    // the wall clock during the run can't make it negative or huge.
    const MonoTime start = o.clock->Monotonic();
    const int status = o.run(log, command, args, out_fd, err_fd);
    const int64_t elapsed_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(o.clock->Monotonic() - start).count();

    client::Context ctx(SystemClock().Now() + o.timeout);
    auto conn = o.dialer->DialContext(ctx, o.network, o.address);
    if (!conn.ok()) {
      ctx.Cancel();
      PrintLine(o.message_fd, kDialFailed);
      return status;
    }
    Result<std::string> frame = message::EncodeFrame(o.slice, elapsed_ns);
    if (!frame.ok()) {
      PrintLine(o.message_fd, kMarshalFailed);
    } else if ((*conn)->SetWriteDeadline(ctx.Deadline())) {
      PrintLine(o.message_fd, kDeadlineFailed);
    } else if ((*conn)->Write(*frame)) {
      PrintLine(o.message_fd, kPublishFailed);
    }
    (void)(*conn)->Close();
    ctx.Cancel();
    return status;
  };
}

}  // namespace evr::scoperun
