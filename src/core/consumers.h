// ConsumerTable: rule or list name -> the consumer of that name's events (a
// packet sink, a request queue), with lookups by string_view. A table is
// filled before any producer runs and read-only afterwards, so producers on
// any thread may look up in it without a lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace evr {

template <class Consumer>
class ConsumerTable : public std::map<std::string, std::shared_ptr<Consumer>, std::less<>> {
 public:
  // Closes every consumer (for consumers that close, such as queues).
  void Close() {
    for (auto& [name, consumer] : *this) consumer->Close();
  }
};

}  // namespace evr
