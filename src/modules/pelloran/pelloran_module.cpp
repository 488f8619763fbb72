// quorvane.storage.pelloran: Redis cache, fenced lock primitives and the index lock.
#include "clients/redis/redis_client.hpp"
#include "py/module_support.hpp"

namespace nb = nanobind;

NB_MODULE(pelloran, m) {
    qv::py::init_module(m);
    qv::redis::bind_redis_client(m, "Redis");
}
