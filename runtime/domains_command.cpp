#include "domains_command.h"

#include "platform/json_writer.h"
#include "platform/standard_streams.h"

namespace runtime::DomainsCommand {

namespace {

void writeDomains(platform::JsonWriter& w, const std::vector<platform::FileProviderDomainRecord>& records) {
  w.beginArray();
  for (const auto& r : records) {
    w.beginObject();
    w.key("identifier").string(r.domain.identifier.rawValue);
    w.key("displayName").string(r.domain.displayName);
    w.key("connected").boolean(r.connected);
    w.key("disconnectReason");
    if (r.disconnectReason) {
      w.string(*r.disconnectReason);
    } else {
      w.null();
    }
    w.key("userVisibleRoot").string(r.userVisibleRoot);
    w.key("signals").beginArray();
    for (const auto& signal : r.signals) w.string(signal.rawValue);
    w.endArray();
    w.key("signalCount").number(r.signalCount);
    w.key("provider").string(r.provider);
    w.endObject();
  }
  w.endArray();
}

}  // namespace

std::string document(const platform::FileProviderRegistryContents& contents) {
  std::string out;
  platform::JsonWriter w(out);
  w.beginObject();
  w.key("domains");
  writeDomains(w, contents.domains);
  w.key("removedDomains");
  writeDomains(w, contents.removedDomains);
  w.endObject();
  out.push_back('\n');
  return out;
}

platform::Status run() {
  const auto contents = KESTRO_TRY(platform::FileProviderManager::registryContents());
  return platform::StandardStreams::writeOutput(document(contents));
}

}  // namespace runtime::DomainsCommand
