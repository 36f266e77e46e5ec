#pragma once

// The fictional names the demo workspace shares across its sections: the
// agency and its six client firms. A firm's name is written the same way in
// the clients records, the imported contacts and the generated files.

#include <array>
#include <string_view>

namespace oxvane::demo {

inline constexpr std::string_view kAgencyName = "Halbton Digitalagentur GmbH";
inline constexpr std::string_view kAgencyShortName = "Halbton";
inline constexpr std::string_view kAgencyDomain = "halbton.example";
inline constexpr std::string_view kAgencyAddress = "Kastanienallee 12, 10435 Berlin";

struct ClientFirm {
  std::string_view key;  // the record key in the table clients
  std::string_view name;
  std::string_view domain;
};

// Clients 1 to 6, in the order of the client records.
inline constexpr std::array<ClientFirm, 6> kClientFirms = {{
    {"kettle", "Copper Kettle Coffee", "copperkettle.example"},
    {"northtrail", "Northtrail Outfitters", "northtrail.example"},
    {"lindenhof", "Lindenhof Kliniken", "lindenhof-kliniken.example"},
    {"papierboot", "Papierboot Verlag", "papierboot.example"},
    {"sonnenfeld", "Sonnenfeld Energie eG", "sonnenfeld-energie.example"},
    {"stadtklang", "Stadtklang Festival", "stadtklang.example"},
}};

}  // namespace oxvane::demo
