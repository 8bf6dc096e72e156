// The camera channels of the station, in the service's order: the query task replaces the list as
// a whole when a configuration is applied; every task reads it as a snapshot.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tutil/synced.hpp"
#include "zddriver/source_sink_state.hpp"

namespace zddriver {

using SourceSinkListPtr = std::shared_ptr<const SourceSinkList>;

class ChannelRegistry {
 public:
  ChannelRegistry();
  ChannelRegistry(const ChannelRegistry&) = delete;
  ChannelRegistry& operator=(const ChannelRegistry&) = delete;

  SourceSinkListPtr List() const;  // the current list (never null)
  void Replace(SourceSinkList list);

  // Cameras of the last configuration refused for a ConfigId an earlier camera already has, as
  // logged (query task only): each refusal is logged once, when it first appears.
  bool WasRefused(const std::string& line) const;
  void KeepRefused(std::vector<std::string> refused) { refused_ = std::move(refused); }

 private:
  tutil::Synced<SourceSinkListPtr> list_;  // its own lock
  std::vector<std::string> refused_;       // the query task's alone
};

}  // namespace zddriver
