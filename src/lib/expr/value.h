#pragma once

// The one value type of the Expr engine. Scalars (nil, bool, int64, uint64,
// double, time, duration, time zone, native function) live inline in 16 bytes; strings,
// arrays and maps are immutable heap objects shared by reference count. A
// value is owned by one thread at a time: counts are not atomic, except that
// objects marked immortal (the constants of a compiled program, shared between
// threads) are never counted.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxvane::expr {

enum class Kind : uint8_t {
  kNil,
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  kTime,      // seconds since the Unix epoch and nanoseconds, with its time zone
  kDuration,  // nanoseconds
  kLocation,  // a time zone, as timezone() gives it
  kArray,
  kMap,
  kFunc,
};

class Value;
class Vm;

// A function value of the environment. `call` throws RunError (see vm.h) on a
// bad argument; the engine turns that into the run's error.
struct NativeFunction {
  const char* name;
  Value (*call)(Vm& vm, std::span<const Value> args);
};

struct HeapObject {
  static constexpr uint32_t kImmortal = UINT32_MAX;
  mutable uint32_t refs = 1;
  uint32_t depth = 0;  // nesting depth of arrays and maps (0 for strings)
};
struct StringObject : HeapObject {
  std::string text;
};
struct ArrayObject : HeapObject {
  std::vector<Value> items;
};
// Keys are unique and sorted in ascending byte order.
struct MapObject : HeapObject {
  std::vector<std::pair<std::string, Value>> entries;
  const Value* Find(std::string_view key) const;
};

class Value {
 public:
  Value() : kind_(Kind::kNil), zone_(0), aux_(0), i_(0) {}
  Value(const Value& o) : kind_(o.kind_), zone_(o.zone_), aux_(o.aux_), i_(o.i_) { Retain(); }
  Value(Value&& o) noexcept : kind_(o.kind_), zone_(o.zone_), aux_(o.aux_), i_(o.i_) {
    o.kind_ = Kind::kNil;
  }
  Value& operator=(const Value& o) {
    if (this != &o) {
      o.Retain();
      Release();
      kind_ = o.kind_;
      zone_ = o.zone_;
      aux_ = o.aux_;
      i_ = o.i_;
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Release();
      kind_ = o.kind_;
      zone_ = o.zone_;
      aux_ = o.aux_;
      i_ = o.i_;
      o.kind_ = Kind::kNil;
    }
    return *this;
  }
  ~Value() { Release(); }

  static Value Bool(bool b) {
    Value v;
    v.kind_ = Kind::kBool;
    v.b_ = b;
    return v;
  }
  static Value Int(int64_t i) {
    Value v;
    v.kind_ = Kind::kInt;
    v.i_ = i;
    return v;
  }
  static Value Uint(uint64_t u) {
    Value v;
    v.kind_ = Kind::kUint;
    v.u_ = u;
    return v;
  }
  static Value Float(double f) {
    Value v;
    v.kind_ = Kind::kFloat;
    v.f_ = f;
    return v;
  }
  // `zone` is a zone number of zone.h (0: UTC). Nanoseconds since the epoch
  // reach only about 292 years either side of 1970; TimeAt reaches any year.
  static Value Time(int64_t unix_nanos, int32_t zone = 0) {
    constexpr int64_t kSecond = 1'000'000'000;
    int64_t secs = unix_nanos / kSecond, nanos = unix_nanos % kSecond;
    if (nanos < 0) {
      nanos += kSecond;
      --secs;
    }
    return TimeAt(secs, static_cast<int32_t>(nanos), zone);
  }
  // `nanos` within the second: 0 to 999'999'999.
  static Value TimeAt(int64_t unix_seconds, int32_t nanos, int32_t zone = 0) {
    Value v;
    v.kind_ = Kind::kTime;
    v.i_ = unix_seconds;
    v.aux_ = nanos;
    v.zone_ = static_cast<uint16_t>(zone);
    return v;
  }
  static Value Location(int32_t zone) {
    Value v;
    v.kind_ = Kind::kLocation;
    v.zone_ = static_cast<uint16_t>(zone);
    return v;
  }
  static Value Duration(int64_t nanos) {
    Value v;
    v.kind_ = Kind::kDuration;
    v.i_ = nanos;
    return v;
  }
  static Value Func(const NativeFunction* f) {
    Value v;
    v.kind_ = Kind::kFunc;
    v.fn_ = f;
    return v;
  }
  static Value String(std::string s);
  // Arrays and maps know their nesting depth; callers that build values from
  // outside input check it against the limit (see Vm).
  static Value Array(std::vector<Value> items);
  // `entries` need not be sorted; of equal keys the last one wins.
  static Value Map(std::vector<std::pair<std::string, Value>> entries);

  Kind kind() const { return kind_; }
  bool is_nil() const { return kind_ == Kind::kNil; }
  bool is_number() const {
    return kind_ == Kind::kInt || kind_ == Kind::kUint || kind_ == Kind::kFloat;
  }
  bool as_bool() const { return b_; }
  int64_t as_int() const { return i_; }
  uint64_t as_uint() const { return u_; }
  double as_float() const { return f_; }
  int64_t time_seconds() const { return i_; }
  int32_t time_nanosecond() const { return aux_; }
  // The zone of a time or of a location.
  int32_t time_zone() const { return zone_; }
  int64_t duration_nanos() const { return i_; }
  const NativeFunction* as_func() const { return fn_; }
  const std::string& as_string() const { return static_cast<const StringObject*>(obj_)->text; }
  const std::vector<Value>& as_array() const {
    return static_cast<const ArrayObject*>(obj_)->items;
  }
  const MapObject& as_map() const { return *static_cast<const MapObject*>(obj_); }
  // Nesting depth: 0 for scalars and strings, 1 for a flat array or map.
  uint32_t depth() const {
    return (kind_ == Kind::kArray || kind_ == Kind::kMap) ? obj_->depth : 0;
  }

  // Marks the value's heap objects, nested ones included, as shared between
  // threads and never freed by counting (program constants); each object is
  // listed once in `out`, and FreeImmortal frees them.
  void MakeImmortal(std::vector<std::pair<Kind, const HeapObject*>>& out) const;
  static void FreeImmortal(const std::vector<std::pair<Kind, const HeapObject*>>& objects);

 private:
  bool is_heap() const {
    return kind_ == Kind::kString || kind_ == Kind::kArray || kind_ == Kind::kMap;
  }
  void Retain() const {
    if (is_heap() && obj_->refs != HeapObject::kImmortal) ++obj_->refs;
  }
  void Release() {
    if (is_heap() && obj_->refs != HeapObject::kImmortal && --obj_->refs == 0) Free();
  }
  void Free();

  Kind kind_;
  uint16_t zone_;  // kTime, kLocation: zone numbers stay below 4096
  int32_t aux_;    // kTime: nanoseconds within the second
  union {
    bool b_;
    int64_t i_;
    uint64_t u_;
    double f_;
    const NativeFunction* fn_;
    const HeapObject* obj_;
  };
};

// Scalars are copied without touching the heap; keep them in two words.
static_assert(sizeof(Value) == 16);

// The name of a value's kind as type() reports it.
const char* TypeName(const Value& v);

// Go's %v rendering (string(), string concatenation of keys, error texts).
std::string FormatValue(const Value& v);
void AppendValue(std::string& out, const Value& v);
// Go's shortest %v form of a float (1e+06, 0.5, 1.2345e-05, +Inf, NaN).
void AppendFloat(std::string& out, double f);

// Equality as the == operator defines it: numbers across kinds by value,
// arrays and maps element by element, otherwise same kind and same value.
bool Equal(const Value& a, const Value& b);

}  // namespace oxvane::expr
