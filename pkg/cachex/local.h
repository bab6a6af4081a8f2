// The shared part of the stores kept in this process (memory and disk): one lookup
// answers Exists and Get, and a walk copies the namespace's live entries first, so that
// the function it calls may use the cache without the store's locks held.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/cachex/cachex.h"

namespace cachex {

using Entries = std::vector<std::pair<std::string, std::string>>;

class LocalCacher : public Cacher {
 public:
  errors::Err Exists(const util::Context& ctx, std::string_view ns, std::string_view key,
                     bool* exists) override {
    return Lookup(ctx, ns, key, nullptr, exists);
  }
  errors::Err Get(const util::Context& ctx, std::string_view ns, std::string_view key, std::string* value,
                  bool* found) override {
    return Lookup(ctx, ns, key, value, found);
  }
  errors::Err Iterator(const util::Context& ctx, std::string_view ns, const IterFunc& fn) override {
    ASSIGN_OR_RETURN(Entries entries, Live(ns));
    for (const auto& [k, v] : entries) {
      if (!fn(ctx, k, v)) break;
    }
    return {};
  }

 protected:
  // Whether ns and key name a live entry; its value too when value is given.
  virtual errors::Err Lookup(const util::Context& ctx, std::string_view ns, std::string_view key,
                             std::string* value, bool* found) = 0;
  // The live entries of ns, keys without the namespace.
  virtual errors::Result<Entries> Live(std::string_view ns) = 0;
};

}  // namespace cachex
