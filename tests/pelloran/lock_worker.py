"""Worker process for the contention test: takes one repository's IndexLock repeatedly and
reports the tokens it got and whether it ever saw another holder inside the lock."""
import asyncio
import json
import os
import sys


async def main(url, rounds):
    from quorvane.config import settings
    from quorvane.storage import pelloran

    settings.redis_url = url
    settings.lock_wait_poll_interval = 0.005
    cache = await pelloran.get_redis()
    client = cache.client
    tokens, overlaps = [], 0
    for _ in range(rounds):
        async with pelloran.IndexLock(cache, "shared", wait=True, wait_timeout=60) as lock:
            tokens.append(lock.fencing_token)
            # A second holder would find the marker already set.
            if await client.set("inside:shared", str(os.getpid()), nx=True) is None:
                overlaps += 1
            await asyncio.sleep(0.002)
            await lock.assert_held(force=True)
            await client.delete("inside:shared")
    await cache.close()
    print(json.dumps({"tokens": tokens, "overlaps": overlaps}))


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
