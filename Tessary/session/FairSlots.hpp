#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessary {

// A bounded set of connections shared fairly among the addresses they come from, so no
// single peer, and no crowd of peers, can take every slot. An address holds at most
// `perAddress` slots (its own oldest gives way); when all `capacity` slots are taken the
// address holding the most gives way first, its oldest entry going. Among addresses that
// hold equally many, the newcomer's own goes first, then the one that arrived last: those
// already waiting are not pushed out by a crowd arriving behind them.
template <class T>
class FairSlots {
 public:
  FairSlots(std::size_t capacity, std::size_t perAddress)
      : capacity_(std::max<std::size_t>(capacity, 1)), perAddress_(std::max<std::size_t>(perAddress, 1)) {}

  // Takes `item`; gives back the entry that had to give way (it may be `item` itself).
  std::optional<T> add(T item, const std::string& address) {
    entries_.push_back(Entry{std::move(item), address});
    std::size_t held = ++counts_[address];
    std::optional<std::string> victim;
    if (held > perAddress_) {
      victim = address;
    } else if (entries_.size() > capacity_) {
      victim = crowdedAddress(address);
    }
    if (!victim) return std::nullopt;
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.address == *victim; });
    T out = std::move(it->item);
    erase(it);
    return out;
  }

  bool remove(const T& item) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.item == item; });
    if (it == entries_.end()) return false;
    erase(it);
    return true;
  }

  bool contains(const T& item) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.item == item; });
  }

  // The address `item` was added with.
  std::optional<std::string> addressOf(const T& item) const {
    for (const auto& e : entries_)
      if (e.item == item) return e.address;
    return std::nullopt;
  }

  std::size_t size() const { return entries_.size(); }
  std::size_t countFor(const std::string& address) const {
    auto it = counts_.find(address);
    return it == counts_.end() ? 0 : it->second;
  }
  std::size_t capacity() const { return capacity_; }
  std::size_t perAddress() const { return perAddress_; }

  std::vector<T> takeAll() {
    std::vector<T> out;
    out.reserve(entries_.size());
    for (auto& e : entries_) out.push_back(std::move(e.item));
    entries_.clear();
    counts_.clear();
    return out;
  }

 private:
  struct Entry {
    T item;
    std::string address;
  };

  void erase(typename std::list<Entry>::iterator it) {
    auto count = counts_.find(it->address);
    if (count != counts_.end() && --count->second == 0) counts_.erase(count);
    entries_.erase(it);
  }

  std::string crowdedAddress(const std::string& newcomer) const {
    std::size_t most = 0;
    for (const auto& [address, count] : counts_) most = std::max(most, count);
    if (countFor(newcomer) == most) return newcomer;
    // The most crowded address whose latest arrival is the newest.
    const std::string* chosen = nullptr;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (countFor(it->address) == most) {
        chosen = &it->address;
        break;
      }
    }
    return chosen ? *chosen : newcomer;
  }

  std::size_t capacity_;
  std::size_t perAddress_;
  std::list<Entry> entries_;  // oldest first
  std::unordered_map<std::string, std::size_t> counts_;
};

}  // namespace tessary
