/*
 * Passes calls on a field-type module to its WebAssembly plug-in. Instantiate creates the plug-in
 * from the manifest's limits and host functions and has to succeed before calls can. Both public
 * call methods end in Run, which takes the lock, hands over the provider and adds the module id
 * and export name to errors.
 */
#include "modulehost/plugin_module.h"

#include "lib/base/log.h"

namespace oxvane::modulehost {

Status PluginModule::Instantiate(std::string_view wasm) {
  wasm::PluginOptions opts{
      .name = manifest_.id,
      .memory_limit_pages = manifest_.backend.memory_limit_pages,
      .timeout = kCallTimeout,
      .host_functions = BuildHostFunctions(manifest_),
  };
  OX_ASSIGN_OR_RETURN(plugin_, wasm::Plugin::Create(wasm, std::move(opts)));
  return Status();
}

// Closing a module that was never instantiated succeeds and does nothing.
Status PluginModule::Close() { return plugin_ ? plugin_->Close() : Status(); }

bool PluginModule::HasFunction(std::string_view export_name) const {
  return plugin_ && plugin_->HasFunction(export_name);
}

Result<std::string> PluginModule::Call(std::string_view export_name, std::string_view input) {
  return Run(Context::Background(), export_name, input, nullptr);
}

Result<std::string> PluginModule::CallWithQueryProvider(const Context& ctx,
                                                        std::string_view export_name,
                                                        std::string_view input,
                                                        QueryProvider& provider) {
  // The provider travels as a pointer because Run uses null for a call without one.
  return Run(ctx, export_name, input, &provider);
}

Result<std::string> PluginModule::Run(const Context& ctx, std::string_view export_name,
                                      std::string_view input, QueryProvider* provider) {
  // Held until the result is ready, so a second caller waits for the whole call in progress.
  std::lock_guard lock(call_mu_);
  Result<std::string> out = plugin_ ? plugin_->Call(ctx, export_name, input, provider)
                                    : Result<std::string>(Errorf("module is not instantiated"));
  if (!out.ok()) {
    // The result reads like "module slow: call spin: call timed out after 5000 ms", so the cause
    // stays last.
    return out.status().Wrap(fmt::format("module {}: call {}", manifest_.id, export_name));
  }
  return out;
}

}  // namespace oxvane::modulehost
