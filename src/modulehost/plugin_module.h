#pragma once

// A field-type module backed by one WebAssembly plug-in instance.

#include <memory>
#include <mutex>
#include <string>

#include "lib/base/context.h"
#include "lib/wasm/plugin.h"
#include "modulehost/manifest.h"
#include "modulehost/module.h"

namespace oxvane::modulehost {

// The time limit of every call into a field-type module.
inline constexpr std::chrono::milliseconds kCallTimeout{5000};

class PluginModule final : public Module {
 public:
  PluginModule(Manifest manifest, std::string dir)
      : manifest_(std::move(manifest)), dir_(std::move(dir)) {}

  // Compiles and instantiates the backend entry with the host functions its
  // capabilities allow.
  Status Instantiate(std::string_view wasm);
  Status Close();

  const Manifest& GetManifest() const override { return manifest_; }
  std::string Dir() const override { return dir_; }
  bool HasFunction(std::string_view export_name) const override;
  Result<std::string> Call(std::string_view export_name, std::string_view input) override;
  Result<std::string> CallWithQueryProvider(const Context& ctx, std::string_view export_name,
                                            std::string_view input,
                                            QueryProvider& provider) override;

 private:
  Result<std::string> Run(const Context& ctx, std::string_view export_name, std::string_view input,
                          QueryProvider* provider);

  const Manifest manifest_;
  const std::string dir_;
  // Set by Instantiate while the registry loads, before any call, and only
  // read afterwards: no lock (the plug-in serialises its own calls too).
  std::unique_ptr<wasm::Plugin> plugin_;
  // Held for the whole of every call; the provider bound for the call in
  // progress travels with it as the call's binding. Guards no field.
  std::mutex call_mu_;
};

// The "log" host function every kind of module is offered: the text at the
// offset is logged as "<kind>[<id>]: <text>", or, unreadable, as "<kind>[<id>]:
// log call with unreadable message: <cause>".
wasm::HostFunction LogHostFunction(std::string kind, std::string id);

// The host functions offered to a module: "log" always, "read_related_table"
// when its capabilities name it. The provider of a call is its binding.
std::vector<wasm::HostFunction> BuildHostFunctions(const Manifest& manifest);

}  // namespace oxvane::modulehost
