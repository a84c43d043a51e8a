// A dictionary with string keys that remembers the order in which keys were first inserted.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace beacon {

template <class Value>
class OrderedDictionary {
 public:
  OrderedDictionary() = default;
  explicit OrderedDictionary(std::size_t capacity) { order_.reserve(capacity); }

  // Setting a new key appends it to the order; setting a known key keeps its place.
  void setObject(Value value, const std::string& key) {
    auto [it, inserted] = values_.insert_or_assign(key, std::move(value));
    (void)it;
    if (inserted) order_.push_back(key);
  }
  const Value* objectForKey(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  // Keys in insertion order.
  const std::vector<std::string>& keys() const { return order_; }
  std::size_t count() const { return values_.size(); }
  void removeAllObjects() {
    values_.clear();
    order_.clear();
  }
  // Equal when the values and the key orders are equal.
  bool operator==(const OrderedDictionary& other) const {
    return order_ == other.order_ && values_ == other.values_;
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, Value> values_;
};

}  // namespace beacon
