// Test module: an extras module of the first interface (before the 'u' kind
// of unit properties), as an older installation would have left beside the
// program. It cannot report or start units; a program that takes it anyway
// loses its reports.
#include <cstring>

#include "scoperun/extras.h"

namespace {

void SetErr(char* err, size_t len) {
  if (err != nullptr && len > 0) std::strncpy(err, "an extras module of interface 1", len - 1);
}

void* ReportOpen(const char*, char* err, size_t err_len) {
  SetErr(err, err_len);
  return nullptr;
}
void ReportMessage(void*, const char*, const char* const*, const char* const*, size_t) {}
void ReportFault(void*, const char*, const char*, const char*) {}
void ReportClose(void*) {}
int StartUnit(const char*, const char* const*, const char*, const char* const*, size_t, int64_t, char* err,
              size_t err_len) {
  SetErr(err, err_len);
  return 1;
}

const evr_scoperun_extras kTable = {1, ReportOpen, ReportMessage, ReportFault, ReportClose, StartUnit};

}  // namespace

extern "C" __attribute__((visibility("default"))) const evr_scoperun_extras* evr_scoperun_extras_v1(void) {
  return &kTable;
}
