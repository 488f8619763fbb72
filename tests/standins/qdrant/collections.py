"""The collection layer the engine lacks: named collections, each one engine shard in its own
directory, with the configuration echoed by collection info and the server's operation ids."""

import logging
import os
import re
import shutil
import tempfile
import threading
from pathlib import Path

import qdrant_edge as qe
from fixtures.temporary_folders import mark_temporary_folder

from . import wire
from .errors import (QdrantError, format_error, missing_collection, not_served,
                     validation_error, wrong_input)
from .wire import expect_object, invalid_type, is_int, opt_bool, opt_number, opt_uint

logger = logging.getLogger("standins.qdrant.collections")

DISTANCES = {"Cosine": qe.Distance.Cosine, "Euclid": qe.Distance.Euclid,
             "Dot": qe.Distance.Dot, "Manhattan": qe.Distance.Manhattan}
DATATYPES = {"float32": qe.VectorStorageDatatype.Float32,
             "float16": qe.VectorStorageDatatype.Float16,
             "uint8": qe.VectorStorageDatatype.Uint8}
SCHEMA_TYPES = {"keyword": qe.PayloadSchemaType.Keyword,
                "integer": qe.PayloadSchemaType.Integer,
                "float": qe.PayloadSchemaType.Float,
                "geo": qe.PayloadSchemaType.Geo,
                "text": qe.PayloadSchemaType.Text,
                "bool": qe.PayloadSchemaType.Bool,
                "datetime": qe.PayloadSchemaType.Datetime,
                "uuid": qe.PayloadSchemaType.Uuid}
SCHEMA_NAMES = {v: k for k, v in SCHEMA_TYPES.items()}

# The server's defaults, echoed by collection info where a creation left them out.
DEFAULT_HNSW = {"m": 16, "ef_construct": 100, "full_scan_threshold": 10000,
                "max_indexing_threads": 0, "on_disk": False}
DEFAULT_OPTIMIZERS = {"deleted_threshold": 0.2, "vacuum_min_vector_number": 1000,
                      "default_segment_number": 0, "max_segment_size": None,
                      "memmap_threshold": None, "indexing_threshold": 10000,
                      "flush_interval_sec": 5, "max_optimization_threads": None}
DEFAULT_WAL = {"wal_capacity_mb": 32, "wal_segments_ahead": 0, "wal_retain_closed": 1}

_NAME_FORBIDDEN = re.compile(r'[<>:"/\\|?*\x00]')


def check_name(name):
    problems = []
    if not 1 <= len(name) <= 255:
        problems.append(("name", "length must be between 1 and 255"))
    bad = _NAME_FORBIDDEN.search(name)
    if bad:
        problems.append(("name", f"collection name cannot contain \"{bad.group()}\" char"))
    if problems:
        raise validation_error(problems, "path parameters")


# --- creation request --------------------------------------------------------------

def _vector_params(v, path):
    expect_object(v, "struct VectorParams")
    if "size" not in v or "distance" not in v:
        raise wire.no_variant("VectorsConfig")
    size, distance = v["size"], v["distance"]
    if not is_int(size) or size < 0:
        raise wire.no_variant("VectorsConfig")
    if distance not in DISTANCES:
        raise wire.no_variant("VectorsConfig")
    if size < 1:
        raise wire.too_small(f"{path}.size", size, 1)
    if size > 65536:
        raise validation_error([(f"{path}.size",
                                 f"value {size} invalid, must be 65536 or smaller")])
    if v.get("multivector_config") is not None:
        raise not_served("multivectors")
    echo = {"size": size, "distance": distance}
    kwargs = {}
    on_disk = opt_bool(v, "on_disk")
    if on_disk is not None:
        echo["on_disk"] = kwargs["on_disk"] = on_disk
    dt = v.get("datatype")
    if dt is not None:
        if dt not in DATATYPES:
            raise wire.no_variant("VectorsConfig")
        echo["datatype"] = dt
        kwargs["datatype"] = DATATYPES[dt]
    if v.get("hnsw_config") is not None:
        echo["hnsw_config"] = expect_object(v["hnsw_config"], "struct HnswConfigDiff")
    if v.get("quantization_config") is not None:
        q, q_echo = _quantization(v["quantization_config"], f"{path}.quantization_config")
        kwargs["quantization_config"] = q
        echo["quantization_config"] = q_echo
    return qe.EdgeVectorParams(size=size, distance=DISTANCES[distance], **kwargs), echo


def _sparse_params(v, path):
    if v is None:
        v = {}
    expect_object(v, "struct SparseVectorParams")
    echo, kwargs = {}, {}
    index = v.get("index")
    if index is not None:
        expect_object(index, "struct SparseIndexParams")
        echo["index"] = index
        fst = opt_uint(index, "full_scan_threshold", f"{path}.index.full_scan_threshold")
        if fst is not None:
            kwargs["full_scan_threshold"] = fst
        on_disk = opt_bool(index, "on_disk")
        if on_disk is not None:
            kwargs["on_disk"] = on_disk
    modifier = v.get("modifier")
    if modifier is not None:
        if modifier not in ("none", "idf"):
            raise format_error(f"unknown variant `{modifier}`, expected `none` or `idf`")
        echo["modifier"] = modifier
        if modifier == "idf":
            kwargs["modifier"] = qe.Modifier.Idf
    return qe.EdgeSparseVectorParams(**kwargs), echo


def _quantization(v, path):
    expect_object(v, "struct QuantizationConfig")
    if "scalar" not in v:
        if any(k in v for k in ("product", "binary", "turbo")):
            raise not_served("product, binary and turbo quantization")
        raise wire.no_variant("QuantizationConfig")
    s = expect_object(v["scalar"], "struct ScalarQuantizationConfig")
    if s.get("type") != "int8":
        raise wire.no_variant("QuantizationConfig")
    echo = {"type": "int8"}
    kwargs = {}
    quantile = opt_number(s, "quantile")
    if quantile is not None:
        if not 0.5 <= quantile <= 1.0:
            raise validation_error([(f"{path}.scalar.quantile",
                                     f"value {s['quantile']} invalid, must be in 0.5..=1.0")])
        echo["quantile"] = s["quantile"]
        kwargs["quantile"] = quantile
    always_ram = opt_bool(s, "always_ram")
    if always_ram is not None:
        echo["always_ram"] = kwargs["always_ram"] = always_ram
    return qe.ScalarQuantizationConfig(qe.ScalarType.Int8, **kwargs), {"scalar": echo}


def _optimizers(v):
    expect_object(v, "struct OptimizersConfigDiff")
    echo, kwargs = {}, {}
    dt = opt_number(v, "deleted_threshold")
    if dt is not None:
        if not 0.0 <= dt <= 1.0:
            given = v["deleted_threshold"]
            raise validation_error([("optimizers_config.deleted_threshold",
                                     f"value {given} invalid, must be in 0.0..=1.0")])
        echo["deleted_threshold"] = kwargs["deleted_threshold"] = dt
    for field, minimum in (("vacuum_min_vector_number", 100), ("default_segment_number", 0),
                           ("max_segment_size", 1), ("indexing_threshold", 0),
                           ("flush_interval_sec", 0), ("max_optimization_threads", 0),
                           ("memmap_threshold", 0)):
        n = opt_uint(v, field, f"optimizers_config.{field}", minimum=minimum)
        if n is not None:
            echo[field] = n
            if field in ("vacuum_min_vector_number", "default_segment_number",
                         "max_segment_size", "indexing_threshold"):
                kwargs[field] = n
    return qe.EdgeOptimizersConfig(**kwargs), echo


def _refuse_unserved(body):
    """Options the stand-in does not serve are refused, and counts checked, before anything else."""
    for field in ("sharding_method", "init_from"):
        if body.get(field) is not None:
            raise not_served(field)
    strict = body.get("strict_mode_config")
    if strict is not None and expect_object(strict, "struct StrictModeConfig").get("enabled"):
        raise not_served("strict mode")
    for field in ("shard_number", "replication_factor", "write_consistency_factor"):
        opt_uint(body, field, field, minimum=1, maximum=wire.U32_MAX)


def _dense_vectors(body):
    """(engine configurations, echo, {name: size}) of the dense vectors: one unnamed or named ones."""
    vectors = body.get("vectors")
    if vectors is None:
        vectors = {}
    expect_object(vectors, "VectorsConfig")
    if "size" in vectors or "distance" in vectors:
        edge_vectors, vectors_echo = _vector_params(vectors, "vectors")
        return edge_vectors, vectors_echo, {"": vectors_echo["size"]}
    edge_vectors, vectors_echo, dense = {}, {}, {}
    for name, params in vectors.items():
        edge_vectors[name], vectors_echo[name] = _vector_params(params, f"vectors.{name}")
        dense[name] = vectors_echo[name]["size"]
    return edge_vectors, vectors_echo, dense


def _sparse_vectors(body, dense):
    """(engine configurations, echo or None) of the sparse vectors; a name may not be dense too."""
    sparse_in = body.get("sparse_vectors")
    if sparse_in is None:
        return {}, None
    expect_object(sparse_in, "a map")
    edge_sparse, sparse_echo = {}, {}
    for name, params in sparse_in.items():
        if name in dense:
            raise wrong_input(f"Vector name `{name}` is used for both dense and sparse vectors")
        edge_sparse[name], sparse_echo[name] = _sparse_params(params, f"sparse_vectors.{name}")
    return edge_sparse, sparse_echo


def _tuning(body, kwargs):
    """Quantization, optimizer, HNSW and WAL settings: engine arguments go into `kwargs`; returns
    the echoes collection info shows."""
    quant_echo = None
    if body.get("quantization_config") is not None:
        kwargs["quantization_config"], quant_echo = _quantization(
            body["quantization_config"], "quantization_config")
    optimizers_echo = dict(DEFAULT_OPTIMIZERS)
    if body.get("optimizers_config") is not None:
        kwargs["optimizers"], given = _optimizers(body["optimizers_config"])
        optimizers_echo.update(given)
    hnsw_echo = dict(DEFAULT_HNSW)
    if body.get("hnsw_config") is not None:
        hnsw_echo.update(expect_object(body["hnsw_config"], "struct HnswConfigDiff"))
    wal_echo = dict(DEFAULT_WAL)
    if body.get("wal_config") is not None:
        wal_echo.update(expect_object(body["wal_config"], "struct WalConfigDiff"))
    return {"hnsw_config": hnsw_echo, "optimizer_config": optimizers_echo,
            "wal_config": wal_echo, "quantization_config": quant_echo}


def parse_create(body):
    """Reads a create-collection body; returns the engine's configuration and the collection
    configuration that collection info echoes."""
    body = expect_object(body, "struct CreateCollection")
    _refuse_unserved(body)
    edge_vectors, vectors_echo, dense = _dense_vectors(body)
    edge_sparse, sparse_echo = _sparse_vectors(body, dense)
    if not edge_vectors and not edge_sparse:
        raise not_served("collections without vectors")
    # one search thread per shard: the engine would start one per CPU for every collection
    kwargs = {"vectors": edge_vectors, "sparse_vectors": edge_sparse or None,
              "max_search_threads": 1}
    tuning = _tuning(body, kwargs)
    on_disk_payload = opt_bool(body, "on_disk_payload", True)

    params = {"vectors": vectors_echo,
              "shard_number": body.get("shard_number") or 1,
              "replication_factor": body.get("replication_factor") or 1,
              "write_consistency_factor": body.get("write_consistency_factor") or 1,
              "on_disk_payload": on_disk_payload}
    if sparse_echo is not None:
        params["sparse_vectors"] = sparse_echo
    config = {"params": params, **tuning, "strict_mode_config": {"enabled": False}}
    if body.get("metadata") is not None:
        config["metadata"] = expect_object(body["metadata"], "a map")
    return qe.EdgeConfig(**kwargs), config, dense, set(edge_sparse)


# --- collections -------------------------------------------------------------------

class Collection:
    """One named collection: its engine shard, its echoed configuration, its vector sizes
    (name -> size; "" for the unnamed vector) and the names of its sparse vectors."""

    def __init__(self, name, path, edge_config, config, dense, sparse_names):
        self.name = name
        self.path = path
        self.config = config
        self.dense = dense
        self.sparse_names = sparse_names
        self.index_params = {}
        self.operation_id = 0
        self.shard = qe.EdgeShard.create(str(path), edge_config)

    def next_operation(self):
        op = self.operation_id
        self.operation_id += 1
        return op

    def check_vectors(self, vector):
        """Refuses a point's vector before anything of its batch is written: an unknown
        vector name or a dense vector of the wrong size."""
        named = vector if isinstance(vector, dict) else {"": vector}
        for name, v in named.items():
            if isinstance(v, qe.SparseVector):
                if name not in self.sparse_names:
                    if name in self.dense:
                        raise wrong_input("Wrong usage of sparse vectors")
                    raise wrong_input(f"Not existing vector name error: {name}")
                continue
            if name not in self.dense:
                if name in self.sparse_names:
                    raise wrong_input("Wrong usage of sparse vectors")
                raise wrong_input(f"Not existing vector name error: {name}")
            if len(v) != self.dense[name]:
                raise wrong_input(f"Vector dimension error: expected dim: {self.dense[name]}, "
                                  f"got {len(v)}")

    def ids_with_bool(self, key, value):
        """Ids of the points whose field at path `key` holds the boolean `value`, or an
        array that holds it."""
        found, offset = [], None
        selector = qe.PayloadSelector.Include([key])
        while True:
            records, offset = self.shard.scroll(qe.ScrollRequest(
                offset=offset, limit=1000, with_payload=selector, with_vector=False))
            found.extend(r.id for r in records
                         if any(v is value for v in _values_at(r.payload, key)))
            if offset is None:
                return found

    def info(self):
        info = self.shard.info()
        schema = {}
        for field, idx in info.payload_schema.items():
            entry = {"data_type": SCHEMA_NAMES.get(idx.data_type, str(idx.data_type))}
            if field in self.index_params:
                entry["params"] = self.index_params[field]
            entry["points"] = idx.points
            schema[field] = entry
        return {"status": "green", "optimizer_status": "ok",
                "indexed_vectors_count": info.indexed_vectors_count,
                "points_count": info.points_count,
                "segments_count": info.segments_count,
                "config": self.config, "payload_schema": schema}

    def close(self):
        try:
            self.shard.close()
        except Exception:   # already closed; the directory goes anyway
            logger.debug("closing shard of %s failed", self.name, exc_info=True)
        shutil.rmtree(self.path, ignore_errors=True)


def _scratch_dir():
    """Memory-backed storage when the machine has it: the engine syncs its files often."""
    shm = Path("/dev/shm")
    return str(shm) if shm.is_dir() and os.access(shm, os.W_OK) else None


def _values_at(payload, key):
    """The values at a payload path as filters see them: "a.b" steps into objects only,
    "a[].b" into the elements of the array at "a"; an array at the end yields its items."""
    values = [payload]
    for part in key.split("."):
        into_array = part.endswith("[]")
        name = part[:-2] if into_array else part
        step = []
        for v in values:
            if isinstance(v, dict) and name in v:
                if not into_array:
                    step.append(v[name])
                elif isinstance(v[name], list):
                    step.extend(v[name])
        values = step
    flat = []
    for v in values:
        flat.extend(v if isinstance(v, list) else [v])
    return flat


class Store:
    """Every collection of the server, under one lock (the caller holds it)."""

    def __init__(self, root=None):
        if root is None:
            root = tempfile.mkdtemp(prefix="qdrant-standin-", dir=_scratch_dir())
            mark_temporary_folder(root)
        self.root = Path(root)
        self.collections = {}
        self._serial = 0
        self.lock = threading.RLock()

    def get(self, name):
        coll = self.collections.get(name)
        if coll is None:
            raise missing_collection(name)
        return coll

    def create(self, name, body):
        check_name(name)
        edge_config, config, dense, sparse_names = parse_create(body)
        if name in self.collections:
            raise QdrantError(409, f"Wrong input: Collection `{name}` already exists!")
        self._serial += 1
        path = self.root / f"c{self._serial}"
        try:
            coll = Collection(name, path, edge_config, config, dense, sparse_names)
        except Exception as e:
            shutil.rmtree(path, ignore_errors=True)
            raise wrong_input(str(e)) from e
        self.collections[name] = coll
        return coll

    def delete(self, name):
        coll = self.collections.pop(name, None)
        if coll is None:
            return False
        coll.close()
        return True

    def reset(self):
        for name in list(self.collections):
            self.delete(name)

    def close(self):
        self.reset()
        shutil.rmtree(self.root, ignore_errors=True)


def field_schema(v):
    """The `field_schema` of a create-index body: a type name, or parameters with a type."""
    if v is None:
        raise wrong_input("Can't auto-detect field type, please specify `field_schema` "
                          "in the request")
    if isinstance(v, str):
        if v not in SCHEMA_TYPES:
            raise wire.no_variant("PayloadFieldSchema")
        return SCHEMA_TYPES[v], None
    if isinstance(v, dict) and v.get("type") in SCHEMA_TYPES:
        kind = v["type"]
        params = {k: x for k, x in v.items() if k != "type"}
        if kind == "keyword":
            kw = {k: params[k] for k in ("is_tenant", "on_disk") if params.get(k) is not None}
            for k, x in kw.items():
                if not isinstance(x, bool):
                    raise invalid_type(x, "a boolean")
            return qe.KeywordIndexParams(**kw), v
        if params:
            raise not_served(f"parameters of {kind} indexes")
        return SCHEMA_TYPES[kind], v
    raise wire.no_variant("PayloadFieldSchema")
