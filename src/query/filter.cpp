/*
 * Reads filter trees from JSON, writes them back, and converts between filter operands and SQL
 * values. UnmarshalJSON parses the text and passes it to FromJson, which starts ReadNode at depth
 * 0. ReadNode sends an array to the legacy reader and turns an object into a group or a leaf,
 * coming back to itself through ReadChildren for each child. The depth is passed down all the way,
 * operands included, and checked against one limit. Failures return as a Status or Result, and no
 * state is kept between calls.
 */
#include "query/filter.h"

#include <array>

#include <boost/json.hpp>

#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/json/json.h"
#include "query/json_value.h"

namespace oxvane::query {
namespace {

namespace bj = boost::json;

// For error messages only; the three number kinds share a name because JSON itself has a single
// number type.
const char* KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "value";
}

// ReadText is given the key as the name tables spell it, while ReadChildren passes it as the input
// wrote it, so "COL" is reported as "col" but "AND" stays "AND".
Status TypeError(const bj::value& v, std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into filter key {} of type {}", KindName(v), Quote(key),
                want);
}

// Which of `names` a JSON key selects: the exact spelling first, else the first
// name equal without regard to letter case; -1 for an unknown key.
template <size_t N>
int MatchKey(std::string_view key, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (EqualFold(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

// Sets *out from a JSON text member; null leaves it as it was.
Status ReadText(const bj::value& v, std::string_view key, std::string* out) {
  // Because null changes nothing, {"col":"a","COL":null} still reads as column a. A null "and" or
  // "or" differs: it discards the list read before it.
  if (v.is_null()) return Status();
  if (!v.is_string()) return TypeError(v, key, "string");
  *out = std::string(v.get_string());
  return Status();
}

// Deeper nesting than any real filter needs is refused, so that hostile input
// cannot exhaust the stack of the code that walks trees recursively (reading,
// writing, building, destroying). Requests are held to far fewer levels by the
// handlers that accept them.
constexpr int kMaxNesting = 64;

// The root is at depth 0, so a value at depth 64 is still read and one at depth 65 is refused.
Status TooDeep() { return Errorf("json: filter nested deeper than {} levels", kMaxNesting); }

// The operator of a leaf testing `column`; a leaf without a column keeps kEq.
Status ReadOp(std::string_view column, std::string_view text, FilterOp* out) {
  // This comes before the operator is parsed, so an unknown operator is an error only on a leaf
  // that names a column.
  if (column.empty()) return Status();
  std::optional<FilterOp> op = ParseFilterOp(text);
  if (!op) {
    return Status::Of(kErrUnsupportedFilterOp, "unsupported filter operator: " + Quote(text));
  }
  *out = *op;
  return Status();
}

// An operand as written, at any depth. Integers stay integers: a key above 2^53
// read as a double would silently match its neighbour, or nothing.
Result<FilterValue> Untyped(const bj::value& v, int depth) {
  // The depth continues from the node that holds the operand: under a node at depth 60, a value
  // can nest four levels further.
  if (depth > kMaxNesting) return TooDeep();
  switch (v.kind()) {
    case bj::kind::array: {
      bj::array out;
      out.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) {
        OX_ASSIGN_OR_RETURN(FilterValue el, Untyped(e, depth + 1));
        out.push_back(std::move(el));
      }
      return FilterValue(std::move(out));
    }
    case bj::kind::object: {
      bj::object out;
      for (const auto& [k, e] : v.get_object()) {
        OX_ASSIGN_OR_RETURN(out[k], Untyped(e, depth + 1));
      }
      return FilterValue(std::move(out));
    }
    default:
      return FilterValue(v);
  }
}

// Declared ahead because ReadNode and ReadChildren call each other.
Result<FilterNode> ReadNode(const bj::value& v, int depth);

// The legacy form is a flat array of conditions, all of which must hold. No element gives an empty
// node, one gives that leaf itself, and more give an "AND" group. Keys outside the three names are
// ignored.
Result<FilterNode> FromLegacyArray(const bj::array& arr, int depth) {
  static constexpr std::array<std::string_view, 3> kNames{"Column", "Op", "Value"};
  std::vector<FilterNode> leaves;
  leaves.reserve(arr.size());
  for (const auto& el : arr) {
    FilterNode leaf;
    // Held until the whole object is read: "Op" may come before "Column", and ReadOp needs to know
    // whether there is a column.
    std::string op;
    // A null element is kept as a leaf without a column, so it still counts towards the number of
    // leaves below.
    if (!el.is_null()) {
      if (!el.is_object()) {
        return Errorf("json: cannot unmarshal {} into a legacy filter condition", KindName(el))
            .Wrap("unmarshal legacy filter array");
      }
      for (const auto& [k, member] : el.get_object()) {
        Status st;
        switch (MatchKey(k, kNames)) {
          case 0:
            st = ReadText(member, kNames[0], &leaf.column);
            break;
          case 1:
            st = ReadText(member, kNames[1], &op);
            break;
          case 2: {
            auto value = Untyped(member, depth);
            if (!value.ok()) return value.status().Wrap("unmarshal legacy filter array");
            leaf.value = std::move(*value);
            break;
          }
          default:
            break;
        }
        if (!st.ok()) return st.Wrap("unmarshal legacy filter array");
      }
    }
    OX_RETURN_IF_ERROR(ReadOp(leaf.column, op, &leaf.op));
    leaves.push_back(std::move(leaf));
  }
  if (leaves.empty()) return FilterNode{};
  if (leaves.size() == 1) return std::move(leaves.front());
  FilterNode group;
  group.conjunction = "AND";
  group.children = std::move(leaves);
  return group;
}

Result<std::vector<FilterNode>> ReadChildren(const bj::value& v, std::string_view key, int depth) {
  if (!v.is_array()) return TypeError(v, key, "array");
  std::vector<FilterNode> children;
  children.reserve(v.get_array().size());
  for (const auto& el : v.get_array()) {
    // A child may take any form ReadNode accepts, so a legacy array inside a group is read as a
    // nested group or leaf.
    OX_ASSIGN_OR_RETURN(FilterNode child, ReadNode(el, depth + 1));
    children.push_back(std::move(child));
  }
  return children;
}

Result<FilterNode> ReadNode(const bj::value& v, int depth) {
  if (depth > kMaxNesting) return TooDeep();
  if (v.is_null()) return FilterNode{};
  if (v.is_array()) return FromLegacyArray(v.get_array(), depth);
  if (!v.is_object()) {
    return Errorf("json: cannot unmarshal {} into a filter node", KindName(v));
  }
  static constexpr std::array<std::string_view, 5> kNames{"col", "op", "val", "and", "or"};
  std::string column;
  std::string op;
  FilterValue value;
  // Optional, to tell an absent list from an empty one: {"and":[]} is a group without children,
  // not a leaf.
  std::optional<std::vector<FilterNode>> and_children;
  std::optional<std::vector<FilterNode>> or_children;
  for (const auto& [k, member] : v.get_object()) {
    switch (MatchKey(k, kNames)) {
      case 0:
        OX_RETURN_IF_ERROR(ReadText(member, kNames[0], &column));
        break;
      case 1:
        OX_RETURN_IF_ERROR(ReadText(member, kNames[1], &op));
        break;
      case 2: {
        OX_ASSIGN_OR_RETURN(value, Untyped(member, depth));
        break;
      }
      case 3:
      case 4: {
        auto& target = MatchKey(k, kNames) == 3 ? and_children : or_children;
        if (member.is_null()) {
          target.reset();
        } else {
          OX_ASSIGN_OR_RETURN(target, ReadChildren(member, k, depth));
        }
        break;
      }
      default:
        break;
    }
  }
  FilterNode node;
  // "and" takes precedence over "or", and either over the leaf keys. In a group the leaf's
  // operator is not even checked, because ReadOp runs only in the last branch.
  if (and_children) {
    node.conjunction = "AND";
    node.children = std::move(and_children);
  } else if (or_children) {
    node.conjunction = "OR";
    node.children = std::move(or_children);
  } else {
    OX_RETURN_IF_ERROR(ReadOp(column, op, &node.op));
    node.column = std::move(column);
    node.value = std::move(value);
  }
  return node;
}

}  // namespace

// Looks at this node only: a group whose single child is empty is not itself empty, although
// CountConditions gives 0 for it.
bool FilterNode::IsEmpty() const {
  if (children.has_value()) return children->empty();
  return column.empty();
}

Result<FilterNode> FilterNode::FromJson(const bj::value& v) { return ReadNode(v, 0); }

Result<FilterNode> FilterNode::UnmarshalJSON(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  // ReadNode tells the two forms apart by itself; the branch exists so that a parse error in
  // legacy text carries the legacy prefix.
  if (StartsWith(trimmed, "[")) {
    OX_ASSIGN_OR_RETURN_WRAP(json::Value v, json::Parse(trimmed), "unmarshal legacy filter array");
    return FromJson(v);
  }
  OX_ASSIGN_OR_RETURN(json::Value v, json::Parse(trimmed));
  return FromJson(v);
}

// Writes only the object form, so a legacy array of two conditions comes back out as
// {"and":[...]}. A group without children is written as {} and would be read back as an empty
// leaf.
bj::value FilterNode::ToJson() const {
  bj::object out;
  if (children.has_value()) {
    if (!children->empty()) {
      bj::array list;
      list.reserve(children->size());
      for (const auto& child : *children) list.push_back(child.ToJson());
      out[conjunction == "OR" ? "or" : "and"] = std::move(list);
    }
    return out;
  }
  if (!column.empty()) {
    out["col"] = column;
    out["op"] = ToString(op);
  }
  // A null operand is left out, which loses nothing: a missing "val" is read as null.
  if (!value.is_null()) out["val"] = value;
  return out;
}

std::string FilterNode::MarshalJSON() const { return json::Write(ToJson()); }

FilterNode Leaf(std::string column, FilterOp op, FilterValue value) {
  FilterNode leaf;
  leaf.column = std::move(column);
  leaf.op = op;
  leaf.value = std::move(value);
  return leaf;
}

size_t CountConditions(const FilterNode& tree) {
  if (!tree.IsGroup()) return tree.column.empty() ? 0 : 1;
  size_t n = 0;
  for (const FilterNode& child : *tree.children) n += CountConditions(child);
  return n;
}

// Makes a group even for one child or none, unlike the legacy reader, which reduces those cases.
FilterNode And(std::vector<FilterNode> children) {
  FilterNode group;
  group.conjunction = "AND";
  group.children = std::move(children);
  return group;
}

FilterValue FilterListOf(const std::vector<sql::Value>& values) {
  bj::array out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(JsonValueOf(v));
  return out;
}

// Numbers keep their kind, so a 64-bit key does not lose digits by passing through a double. An
// array or object becomes a single text argument holding its JSON.
sql::Value ArgOf(const FilterValue& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return sql::Null{};
    case bj::kind::bool_:
      return v.get_bool();
    case bj::kind::int64:
      return v.get_int64();
    case bj::kind::uint64:
      return v.get_uint64();
    case bj::kind::double_:
      return v.get_double();
    case bj::kind::string:
      return std::string(v.get_string());
    case bj::kind::array:
    case bj::kind::object:
      return json::Write(v);
  }
  return sql::Null{};
}

}  // namespace oxvane::query
