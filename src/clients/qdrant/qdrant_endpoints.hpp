// The REST endpoints of the Qdrant client as data: for each method, its HTTP method and path, its
// keyword parameters in qdrant-client's order with their defaults, where each one goes (the path,
// the query string, a body member), the body members in wire order and what the reply becomes.
// One call (qdrant_client.cpp) and one request writer (qdrant_request.cpp) serve every row. No I/O.
#pragma once

#include <cstddef>

namespace qv::qdrant {

/// Where a parameter's value goes.
enum class Place : unsigned char {
  collection,  ///< the collection name: a percent-encoded path segment
  flag,        ///< query string, "true" or "false" by truthiness
  value,       ///< query string: a text, number or enum value (WriteOrdering by its type)
  timeout,     ///< query string "timeout", and the request's own time limit
  body,        ///< a body member, written by the model writer
  points,      ///< a body member of points, its buffer sized from the first point's vectors
  query,       ///< the query member: a vector, sparse vector or id as {"nearest": ...}; a query model as it is
  raw,         ///< a body member written by the JSON writer as it is (payloads)
  selector,    ///< a points selector: a "filter" member (Filter, FilterSelector) or "points" (ids)
  fallback,    ///< stands in for the parameter before it when that one is None
  unused,      ///< accepted for qdrant-client's signature; nothing is sent
};

/// A parameter's default value.
enum class Default : unsigned char { required, none, yes, no, ten };

struct Param {
  const char* name;             ///< the Python keyword
  Place place;
  Default def = Default::none;
  const char* key = nullptr;    ///< wire name (query key or body member) when it differs from `name`

  constexpr const char* wire() const { return key ? key : name; }
};

/// What a reply's "result" becomes.
enum class Reply : unsigned char { boolean, update, query, scroll, collections, info, count, exists };

struct Endpoint {
  const char* name;          ///< the Python method name
  const char* http_method;   ///< GET, PUT, POST, DELETE
  const char* path;          ///< after "/collections[/{name}]"
  bool in_collection;        ///< the path names a collection (the first parameter)
  const Param* params;       ///< qdrant-client's keyword order (required ones first)
  std::size_t param_count;
  const char* const* body;   ///< wire names of the body members in the order they are sent (none: no body)
  std::size_t body_count;
  Reply reply;
  const char* none_message;  ///< qdrant-client's assertion text for a reply without a result
};

namespace endpoints {

using P = Place;
using D = Default;

inline constexpr Param kCollectionOnly[] = {{"collection_name", P::collection, D::required}};

inline constexpr Param kCreateCollection[] = {
    {"collection_name", P::collection, D::required},
    {"vectors_config", P::body, D::none, "vectors"},
    {"sparse_vectors_config", P::body, D::none, "sparse_vectors"},
    {"shard_number", P::body},
    {"sharding_method", P::body},
    {"replication_factor", P::body},
    {"write_consistency_factor", P::body},
    {"on_disk_payload", P::body},
    {"hnsw_config", P::body},
    {"optimizers_config", P::body},
    {"wal_config", P::body},
    {"quantization_config", P::body},
    {"timeout", P::timeout},
};
inline constexpr const char* kCreateCollectionBody[] = {
    "vectors",       "shard_number", "sharding_method",   "replication_factor",  "write_consistency_factor",
    "on_disk_payload", "hnsw_config", "wal_config", "optimizers_config", "quantization_config", "sparse_vectors"};

inline constexpr Param kDeleteCollection[] = {{"collection_name", P::collection, D::required},
                                              {"timeout", P::timeout}};

inline constexpr Param kCreatePayloadIndex[] = {
    {"collection_name", P::collection, D::required},
    {"field_name", P::body, D::required},
    {"field_schema", P::body},
    {"field_type", P::fallback},
    {"wait", P::flag, D::yes},
    {"ordering", P::value},
};
inline constexpr const char* kCreatePayloadIndexBody[] = {"field_name", "field_schema"};

inline constexpr Param kUpsert[] = {
    {"collection_name", P::collection, D::required},
    {"points", P::points, D::required},
    {"wait", P::flag, D::yes},
    {"ordering", P::value},
    {"shard_key_selector", P::body, D::none, "shard_key"},
    {"update_filter", P::body},
};
inline constexpr const char* kUpsertBody[] = {"points", "shard_key", "update_filter"};

inline constexpr Param kQueryPoints[] = {
    {"collection_name", P::collection, D::required},
    {"query", P::query},
    {"using", P::body},
    {"prefetch", P::body},
    {"query_filter", P::body, D::none, "filter"},
    {"search_params", P::body, D::none, "params"},
    {"limit", P::body, D::ten},
    {"offset", P::body},
    {"with_payload", P::body, D::yes},
    {"with_vectors", P::body, D::no, "with_vector"},
    {"score_threshold", P::body},
    {"lookup_from", P::body},
    {"consistency", P::value},
    {"shard_key_selector", P::body, D::none, "shard_key"},
    {"timeout", P::timeout},
};
inline constexpr const char* kQueryPointsBody[] = {"shard_key", "prefetch", "query",  "using",       "filter",
                                                   "params",    "score_threshold", "limit", "offset",
                                                   "with_vector", "with_payload", "lookup_from"};

inline constexpr Param kScroll[] = {
    {"collection_name", P::collection, D::required},
    {"scroll_filter", P::body, D::none, "filter"},
    {"limit", P::body, D::ten},
    {"order_by", P::body},
    {"offset", P::body},
    {"with_payload", P::body, D::yes},
    {"with_vectors", P::body, D::no, "with_vector"},
    {"consistency", P::value},
    {"shard_key_selector", P::body, D::none, "shard_key"},
    {"timeout", P::timeout},
};
inline constexpr const char* kScrollBody[] = {"shard_key", "offset", "limit", "filter", "with_payload",
                                              "with_vector", "order_by"};

inline constexpr Param kCount[] = {
    {"collection_name", P::collection, D::required},
    {"count_filter", P::body, D::none, "filter"},
    {"exact", P::body, D::yes},
};
inline constexpr const char* kCountBody[] = {"filter", "exact"};

inline constexpr Param kDelete[] = {
    {"collection_name", P::collection, D::required},
    {"points_selector", P::selector, D::required},
    {"wait", P::flag, D::yes},
    {"ordering", P::value},
    {"shard_key_selector", P::body, D::none, "shard_key"},
};
inline constexpr const char* kDeleteBody[] = {"points_selector", "shard_key"};

inline constexpr Param kSetPayload[] = {
    {"collection_name", P::collection, D::required},
    {"payload", P::raw, D::required},
    {"points", P::selector, D::required},
    {"key", P::raw},
    {"wait", P::flag, D::yes},
    {"ordering", P::value},
    {"shard_key_selector", P::body, D::none, "shard_key"},
};
inline constexpr const char* kSetPayloadBody[] = {"payload", "key", "points", "shard_key"};

template <std::size_t N>
constexpr std::size_t count_of(const Param (&)[N]) { return N; }
template <std::size_t N>
constexpr std::size_t count_of(const char* const (&)[N]) { return N; }

inline constexpr Endpoint kGetCollections{"get_collections", "GET", "", false, nullptr, 0, nullptr, 0,
                                          Reply::collections, "Get collections returned None"};
inline constexpr Endpoint kGetCollection{"get_collection", "GET", "", true, kCollectionOnly, 1, nullptr, 0,
                                         Reply::info, "Get collection returned None"};
inline constexpr Endpoint kCollectionExists{"collection_exists", "GET", "/exists", true, kCollectionOnly, 1,
                                            nullptr, 0, Reply::exists, "Collection exists returned None"};
inline constexpr Endpoint kCreateCollectionEndpoint{
    "create_collection", "PUT", "", true, kCreateCollection, count_of(kCreateCollection), kCreateCollectionBody,
    count_of(kCreateCollectionBody), Reply::boolean, "Create collection returned None"};
inline constexpr Endpoint kDeleteCollectionEndpoint{"delete_collection", "DELETE", "", true, kDeleteCollection,
                                                    count_of(kDeleteCollection), nullptr, 0, Reply::boolean,
                                                    "Delete collection returned None"};
inline constexpr Endpoint kCreatePayloadIndexEndpoint{
    "create_payload_index", "PUT", "/index", true, kCreatePayloadIndex, count_of(kCreatePayloadIndex),
    kCreatePayloadIndexBody, count_of(kCreatePayloadIndexBody), Reply::update, "Create field index returned None"};
inline constexpr Endpoint kUpsertEndpoint{"upsert", "PUT", "/points", true, kUpsert, count_of(kUpsert), kUpsertBody,
                                          count_of(kUpsertBody), Reply::update, "Upsert returned None result"};
inline constexpr Endpoint kQueryPointsEndpoint{"query_points", "POST", "/points/query", true, kQueryPoints,
                                               count_of(kQueryPoints), kQueryPointsBody, count_of(kQueryPointsBody),
                                               Reply::query, "Search returned None"};
inline constexpr Endpoint kScrollEndpoint{"scroll", "POST", "/points/scroll", true, kScroll, count_of(kScroll),
                                          kScrollBody, count_of(kScrollBody), Reply::scroll,
                                          "Scroll points API returned None result"};
inline constexpr Endpoint kCountEndpoint{"count", "POST", "/points/count", true, kCount, count_of(kCount),
                                         kCountBody, count_of(kCountBody), Reply::count,
                                         "Count points returned None result"};
inline constexpr Endpoint kDeleteEndpoint{"delete", "POST", "/points/delete", true, kDelete, count_of(kDelete),
                                          kDeleteBody, count_of(kDeleteBody), Reply::update,
                                          "Delete points returned None"};
inline constexpr Endpoint kSetPayloadEndpoint{"set_payload", "POST", "/points/payload", true, kSetPayload,
                                              count_of(kSetPayload), kSetPayloadBody, count_of(kSetPayloadBody),
                                              Reply::update, "Set payload returned None"};

}  // namespace endpoints

}  // namespace qv::qdrant
