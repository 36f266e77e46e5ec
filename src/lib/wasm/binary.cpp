/*
 * Walks the sections of a WebAssembly binary once, collecting signatures and building a second
 * copy whose memory limits are capped. Each section body is cut out by its declared size and
 * parsed by its own Reader, so a parser cannot run into the next section. Sections other than
 * memory are copied byte for byte, including those not interpreted here. Exports are resolved only
 * after the walk, when the imported and defined functions are both known. Errors travel up as
 * Result or Status through the OX_ macros, ending the read at the first failure.
 */
#include "lib/wasm/binary.h"

#include <fmt/format.h>

namespace oxvane::wasm {
namespace {

constexpr uint8_t kSectionType = 1;
constexpr uint8_t kSectionImport = 2;
constexpr uint8_t kSectionFunction = 3;
constexpr uint8_t kSectionMemory = 5;
constexpr uint8_t kSectionExport = 7;
constexpr uint8_t kFuncTypeForm = 0x60;

// A bounds-checked cursor over part of the binary.
class Reader {
 public:
  // Implicit on purpose of use: ReadBinary passes a section's string_view straight to functions
  // that take a Reader.
  Reader(std::string_view bytes) : bytes_(bytes) {}  // NOLINT

  bool AtEnd() const { return pos_ >= bytes_.size(); }
  size_t pos() const { return pos_; }

  Result<uint8_t> Byte() {
    if (pos_ >= bytes_.size()) return Truncated();
    return static_cast<uint8_t>(bytes_[pos_++]);
  }
  // Reads an unsigned LEB128 number, seven bits per byte with the lowest first, until a byte has
  // its top bit clear. E5 8E 26 gives 0x65 + (0x0E << 7) + (0x26 << 14) = 624485.
  Result<uint64_t> Leb(unsigned max_bits) {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (shift >= max_bits + 7 || shift > 63) return Errorf("integer too long at offset {}", pos_);
      OX_ASSIGN_OR_RETURN(uint8_t b, Byte());
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    // The width test comes first because shifting a 64-bit value by 64 is undefined.
    if (max_bits < 64 && (v >> max_bits) != 0)
      return Errorf("integer too large at offset {}", pos_);
    return v;
  }
  Result<uint32_t> U32() {
    OX_ASSIGN_OR_RETURN(uint64_t v, Leb(32));
    return static_cast<uint32_t>(v);
  }
  Result<std::string_view> Bytes(uint64_t n) {
    // Compares with what is left instead of computing pos_ + n, which could wrap for a huge n.
    // pos_ never passes the end, so the subtraction cannot wrap either.
    if (n > bytes_.size() - pos_) return Truncated();
    std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  Result<std::string> Name() {
    OX_ASSIGN_OR_RETURN(uint32_t n, U32());
    OX_ASSIGN_OR_RETURN(std::string_view s, Bytes(n));
    return std::string(s);
  }

 private:
  Status Truncated() const { return Errorf("unexpected end at offset {}", pos_); }
  std::string_view bytes_;
  size_t pos_ = 0;
};

struct Limits {
  uint8_t flags;
  uint64_t min;
  std::optional<uint64_t> max;
};

Result<Limits> ReadLimits(Reader& r) {
  Limits l{};
  OX_ASSIGN_OR_RETURN(l.flags, r.Byte());
  if (l.flags > 0x07) return Errorf("invalid limits flags {:#x}", l.flags);
  // Flag 0x04 marks 64-bit limits, so the same bounds are read with a wider range; flag 0x01 says
  // that a maximum follows the minimum.
  const unsigned bits = (l.flags & 0x04) ? 64 : 32;
  OX_ASSIGN_OR_RETURN(l.min, r.Leb(bits));
  if (l.flags & 0x01) {
    OX_ASSIGN_OR_RETURN(uint64_t max, r.Leb(bits));
    l.max = max;
  }
  return l;
}

Result<std::vector<ValType>> ReadValTypes(Reader& r) {
  OX_ASSIGN_OR_RETURN(uint32_t n, r.U32());
  // The count comes from the input, so no space is reserved for it; a count larger than the body
  // fails at the first missing byte.
  std::vector<ValType> out;
  for (uint32_t i = 0; i < n; ++i) {
    OX_ASSIGN_OR_RETURN(uint8_t b, r.Byte());
    // The byte is not checked, so a ValType may hold a value outside its enumerators; TypeName
    // prints "?" for those.
    out.push_back(static_cast<ValType>(b));
  }
  return out;
}

// Takes its Reader by value as the sole user of the section, whereas ReadValTypes takes a
// reference so that the results are read from where the parameters ended.
Result<std::vector<FuncType>> ReadTypes(Reader r) {
  OX_ASSIGN_OR_RETURN(uint32_t n, r.U32());
  std::vector<FuncType> types;
  for (uint32_t i = 0; i < n; ++i) {
    OX_ASSIGN_OR_RETURN(uint8_t form, r.Byte());
    if (form != kFuncTypeForm) return Errorf("unsupported type form {:#x}", form);
    FuncType t;
    OX_ASSIGN_OR_RETURN(t.params, ReadValTypes(r));
    OX_ASSIGN_OR_RETURN(t.results, ReadValTypes(r));
    types.push_back(std::move(t));
  }
  return types;
}

Result<FuncType> TypeAt(const std::vector<FuncType>& types, uint32_t index) {
  if (index >= types.size()) return Errorf("type index {} out of range", index);
  return types[index];
}

// Skips a value type or a reference type byte (tables and globals).
Status SkipByte(Reader& r) { return r.Byte().ok() ? Status() : Errorf("unexpected end"); }

Status ReadImports(Reader r, const std::vector<FuncType>& types, std::vector<Import>& out) {
  OX_ASSIGN_OR_RETURN(uint32_t n, r.U32());
  for (uint32_t i = 0; i < n; ++i) {
    Import imp;
    OX_ASSIGN_OR_RETURN(imp.module, r.Name());
    OX_ASSIGN_OR_RETURN(imp.name, r.Name());
    OX_ASSIGN_OR_RETURN(uint8_t kind, r.Byte());
    // The cast accepts any byte; unknown kinds end in the default branch. Every accepted kind must
    // consume its whole descriptor, or the next import would be read from the wrong offset.
    imp.kind = static_cast<ExternKind>(kind);
    switch (imp.kind) {
      case ExternKind::kFunc: {
        OX_ASSIGN_OR_RETURN(uint32_t ti, r.U32());
        OX_ASSIGN_OR_RETURN(imp.type, TypeAt(types, ti));
        break;
      }
      case ExternKind::kTable:
        OX_RETURN_IF_ERROR(SkipByte(r));
        OX_RETURN_IF_ERROR(ReadLimits(r).status());
        break;
      case ExternKind::kMemory:
        return Errorf("imports memory {}.{}; the host offers none", imp.module, imp.name);
      case ExternKind::kGlobal:
        // Two bytes describe a global: its value type and its mutability.
        OX_RETURN_IF_ERROR(SkipByte(r));
        OX_RETURN_IF_ERROR(SkipByte(r));
        break;
      case ExternKind::kTag: {
        // A tag has an attribute byte before its type index.
        OX_RETURN_IF_ERROR(SkipByte(r));
        OX_ASSIGN_OR_RETURN(uint32_t ti, r.U32());
        OX_ASSIGN_OR_RETURN(imp.type, TypeAt(types, ti));
        break;
      }
      default:
        return Errorf("invalid import kind {:#x}", kind);
    }
    out.push_back(std::move(imp));
  }
  return Status();
}

// Returns type indices in definition order without checking them; ReadBinary checks each against
// the type list.
Result<std::vector<uint32_t>> ReadFunctions(Reader r) {
  OX_ASSIGN_OR_RETURN(uint32_t n, r.U32());
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < n; ++i) {
    OX_ASSIGN_OR_RETURN(uint32_t ti, r.U32());
    out.push_back(ti);
  }
  return out;
}

void PutLeb(std::string& out, uint64_t v) {
  // The body runs at least once, so zero still yields one byte. 300 becomes AC 02: the low seven
  // bits 0x2C with the continuation bit, then 2.
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v != 0);
}

// The memory section re-encoded with every maximum at most `cap`.
Result<std::string> CapMemories(Reader r, uint32_t cap) {
  OX_ASSIGN_OR_RETURN(uint32_t n, r.U32());
  std::string body;
  PutLeb(body, n);
  for (uint32_t i = 0; i < n; ++i) {
    OX_ASSIGN_OR_RETURN(Limits l, ReadLimits(r));
    // Refused here rather than in ReadLimits, because imported tables use that function too.
    if (l.flags & 0x02) return Errorf("shared memory is not supported");
    if (l.flags & 0x04) return Errorf("64-bit memory is not supported");
    if (l.min > cap) {
      return Errorf("memory needs at least {} pages, over the limit of {} pages", l.min, cap);
    }
    // With a cap of 256 pages, a declared maximum of 1024 becomes 256, 100 stays 100, and a
    // missing one becomes 256.
    const uint64_t max = l.max ? std::min<uint64_t>(*l.max, cap) : cap;
    // The flags byte is always "has a maximum", since one is written even where the input had
    // none.
    body.push_back(0x01);
    PutLeb(body, l.min);
    PutLeb(body, max);
  }
  // The caller replaces the section with this body, so leftover bytes would otherwise vanish from
  // the output unnoticed.
  if (!r.AtEnd()) return Errorf("trailing bytes in the memory section");
  return body;
}

const char* TypeName(ValType t) {
  switch (t) {
    case ValType::kI32:
      return "i32";
    case ValType::kI64:
      return "i64";
    case ValType::kF32:
      return "f32";
    case ValType::kF64:
      return "f64";
  }
  return "?";
}

std::string DescribeList(const std::vector<ValType>& ts) {
  std::string s;
  for (ValType t : ts) {
    if (!s.empty()) s += ", ";
    s += TypeName(t);
  }
  return s;
}

}  // namespace

std::string Describe(const FuncType& t) {
  return fmt::format("({}) -> ({})", DescribeList(t.params), DescribeList(t.results));
}

// The first match wins. The pointer leads into `exports` and is valid only while this object and
// that vector stay unchanged.
const Export* BinaryInfo::FindExport(std::string_view name) const {
  for (const Export& e : exports) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

Result<BinaryInfo> ReadBinary(std::string_view bytes, uint32_t max_pages) {
  // The length is given explicitly because the header starts with a zero byte, where a plain C
  // string would end.
  static constexpr std::string_view kHeader("\0asm\x01\0\0\0", 8);
  if (bytes.substr(0, kHeader.size()) != kHeader) {
    return Errorf("not a WebAssembly binary (version 1)");
  }
  BinaryInfo info;
  info.patched.reserve(bytes.size() + 16);
  info.patched.append(kHeader);
  std::vector<FuncType> types;
  std::vector<uint32_t> functions;
  std::vector<std::pair<std::string, std::pair<ExternKind, uint32_t>>> raw_exports;
  Reader r(bytes.substr(kHeader.size()));
  while (!r.AtEnd()) {
    // The Reader starts after the header, so its positions are shifted by the header size to index
    // into `bytes`.
    const size_t start = r.pos() + kHeader.size();
    OX_ASSIGN_OR_RETURN(uint8_t id, r.Byte());
    OX_ASSIGN_OR_RETURN(uint32_t size, r.U32());
    OX_ASSIGN_OR_RETURN(std::string_view body, r.Bytes(size));
    const size_t end = r.pos() + kHeader.size();
    switch (id) {
      case kSectionType: {
        OX_ASSIGN_OR_RETURN(types, ReadTypes(body));
        break;
      }
      case kSectionImport:
        // Type indices are resolved at once, so the type section has to come first; otherwise a
        // function import fails as out of range.
        OX_RETURN_IF_ERROR(ReadImports(body, types, info.imports));
        break;
      case kSectionFunction: {
        OX_ASSIGN_OR_RETURN(functions, ReadFunctions(body));
        break;
      }
      case kSectionMemory: {
        OX_ASSIGN_OR_RETURN(std::string capped, CapMemories(body, max_pages));
        info.patched.push_back(static_cast<char>(kSectionMemory));
        // The size is written anew because capping can change the body's length.
        PutLeb(info.patched, capped.size());
        info.patched.append(capped);
        // Skips the copy after the switch, which would add the original memory section a second
        // time.
        continue;
      }
      case kSectionExport: {
        Reader er(body);
        OX_ASSIGN_OR_RETURN(uint32_t n, er.U32());
        for (uint32_t i = 0; i < n; ++i) {
          OX_ASSIGN_OR_RETURN(std::string name, er.Name());
          OX_ASSIGN_OR_RETURN(uint8_t kind, er.Byte());
          OX_ASSIGN_OR_RETURN(uint32_t index, er.U32());
          // Kept as a bare index for now, because function signatures are put together only after
          // the last section.
          raw_exports.push_back({std::move(name), {static_cast<ExternKind>(kind), index}});
        }
        break;
      }
      default:
        break;
    }
    info.patched.append(bytes.substr(start, end - start));
  }
  // Function indices count imported functions first, then defined ones: with two function imports,
  // index 3 is functions[1]. The pointers lead into info.imports and types, so neither vector may
  // change until the exports are resolved.
  std::vector<const FuncType*> func_types;
  for (const Import& imp : info.imports) {
    if (imp.kind == ExternKind::kFunc) func_types.push_back(&imp.type);
  }
  for (uint32_t ti : functions) {
    if (ti >= types.size()) return Errorf("type index {} out of range", ti);
    func_types.push_back(&types[ti]);
  }
  for (auto& [name, ref] : raw_exports) {
    // `name` is moved from here, so the error below uses e.name. Exports that are not functions
    // keep an empty type, and their index is dropped.
    Export e{std::move(name), ref.first, {}};
    if (e.kind == ExternKind::kFunc) {
      if (ref.second >= func_types.size()) return Errorf("export {} names no function", e.name);
      e.type = *func_types[ref.second];
    }
    info.exports.push_back(std::move(e));
  }
  return info;
}

}  // namespace oxvane::wasm
