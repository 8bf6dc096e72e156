#include "zddriver/channel_registry.hpp"

#include <algorithm>

namespace zddriver {

ChannelRegistry::ChannelRegistry() : list_(std::make_shared<const SourceSinkList>()) {}

SourceSinkListPtr ChannelRegistry::List() const {
  auto l = list_.load();
  return l ? l : std::make_shared<const SourceSinkList>();
}

void ChannelRegistry::Replace(SourceSinkList list) {
  list_.store(std::make_shared<const SourceSinkList>(std::move(list)));
}

bool ChannelRegistry::WasRefused(const std::string& line) const {
  return std::find(refused_.begin(), refused_.end(), line) != refused_.end();
}

}  // namespace zddriver
