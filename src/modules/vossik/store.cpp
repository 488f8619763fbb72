// QdrantStorage: construction, connect and close, the client accessor, schema detection
// with its cache, collection creation with payload indexes, and the process-wide instance.
#include "vossik.hpp"

namespace qv::vossik {

// A borrowed handle set by the module's initialiser. The functions here read settings, models and
// the shared instance through it when they run, so a replaced module attribute takes effect at the
// next call.
nb::handle g_module;

namespace {

const char* const kNotConnected = "Qdrant client not connected. Call connect() first.";
// Payload fields that receive a keyword index when a collection is created. Adding a name here
// does not index it in a collection that already exists, because ensure_collection returns early
// for those.
const char* const kIndexedFields[] = {"file", "repo", "language", "entity_type"};

nb::object collection_of(nb::handle self) {
  return self.attr("_collection");
}

/// The names of the server's collections.
Coro collection_names(nb::object client) {
  nb::object reply = co_await client.attr("get_collections")();
  nb::list names;
  for (nb::handle c : reply.attr("collections")) names.append(c.attr("name"));
  co_return names;
}

// Compares with Python equality, stopping at the first match; an empty list gives false.
bool contains(nb::handle names, nb::handle name) {
  for (nb::handle n : names)
    if (py::py_eq(n, name)) return true;
  return false;
}

/// info.config.params.sparse_vectors, None where a level is missing.
nb::object sparse_config(nb::handle info) {
  // The default covers a missing attribute and the check below covers one that is present but
  // None, so each level is tested before the next is read.
  nb::object config = nb::getattr(info, "config", nb::none());
  if (config.is_none()) return nb::none();
  nb::object params = nb::getattr(config, "params", nb::none());
  if (params.is_none()) return nb::none();
  return nb::getattr(params, "sparse_vectors", nb::none());
}

}  // namespace

nb::object model(const char* name) {
  return g_module.attr("models").attr(name);
}

nb::object client_of(nb::handle self) {
  // Goes through the property rather than _client, so callers get the not-connected error instead
  // of an attribute error on None.
  return self.attr("client");
}

nb::object storage_client(nb::handle self) {
  nb::object client = self.attr("_client");
  if (client.is_none()) py::raise(PyExc_RuntimeError, kNotConnected);
  return client;
}

nb::object match_value(const char* key, nb::handle value) {
  nb::object match = model("MatchValue")(nb::arg("value") = value);
  return model("FieldCondition")(nb::arg("key") = key, nb::arg("match") = match);
}

// Unlike build_filter, an empty list still produces a Filter object here, not None.
nb::object must_filter(nb::list conditions) {
  return model("Filter")(nb::arg("must") = conditions);
}

std::string error_text(const nb::python_error& e) {
  return std::string(py::py_utf8(py::py_str(e.value())));
}

// Sets up the instance attributes without contacting the server. _client stays None until
// storage_connect, and _schema_type None means that the schema is not yet known.
void storage_init(nb::handle self) {
  self.attr("_client") = nb::none();
  self.attr("_collection") = py::setting(g_module, "qdrant_collection");
  nb::object service = py::py_import("quorvane.embeddings").attr("get_embedding_service")();
  // The embedding service's own dimension wins, and the setting is read only when the service has
  // none. The value later becomes the size of the dense vector in ensure_collection, so it must
  // match the embeddings written.
  self.attr("_dimension") = nb::hasattr(service, "dimension") ? service.attr("dimension")
                                                              : py::setting(g_module, "embedding_dimension");
  self.attr("_schema_type") = nb::none();
}

Coro storage_connect(nb::object self) {
  nb::object url = py::setting(g_module, "qdrant_url");
  // Assigned before _ensure_collection runs, because that step fetches the client through the
  // property, which raises while _client is None.
  self.attr("_client") = g_module.attr("AsyncQdrantClient")(nb::arg("url") = url);
  co_await self.attr("_ensure_collection")();
  co_return nb::none();
}

Coro storage_close(nb::object self) {
  nb::object client = self.attr("_client");
  // A store that was never connected has nothing to close, so the call then does nothing.
  if (!client.is_none()) co_await client.attr("close")();
  co_return nb::none();
}

// Answers from _schema_type when it is set; otherwise asks the server and stores the answer. The
// stored value stands until recreate_collection_hybrid clears it or ensure_collection writes
// "hybrid" after a creation.
Coro detect_schema(nb::object self) {
  nb::object cached = self.attr("_schema_type");
  if (!cached.is_none()) co_return cached;
  std::optional<nb::python_error> failure;
  try {
    nb::object client = client_of(self);
    nb::object collection = collection_of(self);
    nb::object names = co_await collection_names(client);
    // Looking in the name list first lets an absent collection be reported as a normal answer,
    // without asking for its details.
    if (!contains(names, collection)) {
      self.attr("_schema_type") = "missing";
      co_return nb::str("missing");
    }
    nb::object info = co_await client.attr("get_collection")(collection);
    // Both None and an empty sparse_vectors map count as dense only; a map with one entry such as
    // "sparse" gives "hybrid".
    nb::str schema(py::py_truthy(sparse_config(info)) ? "hybrid" : "dense_only");
    self.attr("_schema_type") = schema;
    co_return schema;
  } catch (nb::python_error& e) {
    // Cancellation must keep travelling up; swallowing it here would turn a cancelled task into a
    // "missing" answer.
    if (!is_ordinary_error(e)) throw;
    failure.emplace(std::move(e));
  }
  std::string msg = "Failed to detect schema: " + error_text(*failure);
  py::log(g_module, py::LogLevel::warning, msg.c_str());
  self.attr("_schema_type") = "missing";
  co_return nb::str("missing");
}

// Creates the collection with both vectors when its name is absent. An existing one is left as it
// is, whatever its schema: only its kind is detected, and a dense-only collection is not
// converted.
Coro ensure_collection(nb::object self) {
  nb::object client = client_of(self);
  nb::object collection = collection_of(self);
  nb::object names = co_await collection_names(client);
  if (contains(names, collection)) {
    co_await self.attr("detect_schema")();
    co_return nb::none();
  }
  std::string msg = "Creating collection '" + std::string(py::py_utf8(py::py_str(collection))) +
                    "' with hybrid vectors";
  py::log(g_module, py::LogLevel::debug, msg.c_str());

  nb::object models = g_module.attr("models");
  nb::dict vectors;
  // The keys "dense" and "sparse" must equal DENSE_VECTOR_NAME and SPARSE_VECTOR_NAME on the
  // class, since the queries address the vectors by those names.
  vectors[nb::str("dense")] = models.attr("VectorParams")(nb::arg("size") = self.attr("_dimension"),
                                                          nb::arg("distance") = models.attr("Distance").attr("COSINE"));
  nb::dict sparse;
  // The IDF modifier makes the server weigh terms by their rarity in the collection, so the sparse
  // vectors need not carry that factor.
  sparse[nb::str("sparse")] =
      models.attr("SparseVectorParams")(nb::arg("modifier") = models.attr("Modifier").attr("IDF"));
  // None leaves quantization off. When it is enabled, vectors also get one-byte-per-component
  // copies that are kept in memory.
  nb::object quantization = nb::none();
  if (py::py_truthy(py::setting(g_module, "qdrant_quantization_enabled"))) {
    quantization = models.attr("ScalarQuantization")(
        nb::arg("scalar") = models.attr("ScalarQuantizationConfig")(
            nb::arg("type") = models.attr("ScalarType").attr("INT8"), nb::arg("quantile") = 0.99,
            nb::arg("always_ram") = true));
  }
  nb::object optimizers = models.attr("OptimizersConfigDiff")(nb::arg("indexing_threshold") = 10000);
  co_await client.attr("create_collection")(nb::arg("collection_name") = collection,
                                            nb::arg("vectors_config") = vectors,
                                            nb::arg("sparse_vectors_config") = sparse,
                                            nb::arg("quantization_config") = quantization,
                                            nb::arg("optimizers_config") = optimizers);
  co_await self.attr("_create_payload_indices")();
  // Known without asking the server, since the collection was just created with both vectors. It
  // is set only after creation and all indexes succeeded.
  self.attr("_schema_type") = "hybrid";
  co_return nb::none();
}

Coro create_payload_indices(nb::object self) {
  nb::object keyword = g_module.attr("models").attr("PayloadSchemaType").attr("KEYWORD");
  for (const char* field : kIndexedFields) {
    // Fetched anew for each field, because the store's attributes may change while the previous
    // request is awaited.
    nb::object client = client_of(self);
    co_await client.attr("create_payload_index")(nb::arg("collection_name") = collection_of(self),
                                                 nb::arg("field_name") = field, nb::arg("field_schema") = keyword);
  }
  co_return nb::none();
}

Coro recreate_collection_hybrid(nb::object self) {
  nb::object collection = collection_of(self);
  std::string msg = "Recreating collection '" + std::string(py::py_utf8(py::py_str(collection))) +
                    "' with hybrid schema";
  py::log(g_module, py::LogLevel::warning, msg.c_str());
  try {
    nb::object client = client_of(self);
    co_await client.attr("delete_collection")(nb::arg("collection_name") = collection);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;  // a failed delete is dropped; the collection is ensured below
  }
  // Needed when the delete failed: ensure_collection then finds the collection still there and
  // calls detect_schema, which would otherwise return the old cached kind.
  self.attr("_schema_type") = nb::none();
  co_await self.attr("_ensure_collection")();
  co_return nb::none();
}

Coro get_qdrant() {
  if (g_module.attr("_qdrant_storage").is_none()) {
    nb::object store = g_module.attr("QdrantStorage")();
    g_module.attr("_qdrant_storage") = store;  // stored before connecting: later callers share it
    co_await store.attr("connect")();
  }
  // The slot is read again after the await, so the caller gets whatever it holds at that moment.
  co_return g_module.attr("_qdrant_storage");
}

// Closes first and empties the slot afterwards; the next get_qdrant then builds a new store, which
// reads the settings again. With an empty slot only the assignment happens.
Coro reset_qdrant() {
  nb::object store = g_module.attr("_qdrant_storage");
  if (!store.is_none()) co_await store.attr("close")();
  g_module.attr("_qdrant_storage") = nb::none();
  co_return nb::none();
}

}  // namespace qv::vossik
