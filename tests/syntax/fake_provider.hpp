// A grammar provider for tests: versions from a map, a runtime that can fail
// to load, and factories that can be replaced. Unreplaced factories load the
// real compiled grammars.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "syntax/syntax.hpp"

namespace trevik::syntax {

struct FakeProvider : GrammarProvider {
  std::map<std::string, std::string> versions;  // installed packages
  bool runtime_loads = true;
  // "module.factory" -> replacement behaviour
  std::map<std::string, std::function<const TSLanguage*()>> factories;
  mutable int version_lookups = 0;
  mutable int factory_calls = 0;

  // Every package of the real installation, at its real version.
  static FakeProvider installed() {
    FakeProvider p;
    p.versions["tree-sitter"] = installed_grammars().package_version("tree-sitter");
    for (const auto& row : FACTORIES) {
      const std::string d(row.selection.distribution);
      p.versions[d] = installed_grammars().package_version(d);
    }
    return p;
  }

  std::string package_version(std::string_view package) const override {
    ++version_lookups;
    const auto it = versions.find(std::string(package));
    if (it == versions.end()) {
      throw PackageNotFoundError("No package metadata was found for " + std::string(package));
    }
    return it->second;
  }
  void load_runtime() const override {
    if (!runtime_loads) throw ModuleLoadError("No module named 'tree_sitter'");
  }
  const TSLanguage* call_factory(std::string_view module_name, std::string_view factory_name) const override {
    ++factory_calls;
    const auto it = factories.find(std::string(module_name) + "." + std::string(factory_name));
    if (it != factories.end()) return it->second();
    return installed_grammars().call_factory(module_name, factory_name);
  }
};

}  // namespace trevik::syntax
