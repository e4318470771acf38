"""The relay a user might write in Python with Debian's websockets and aiohttp: same frames as the agent,
JSON compacted by loads and dumps; websockets' send waits while the broker is slow, which holds up reading.

Usage: python3 relay.py ws[s]://host:port/path
"""
import asyncio
import json
import re
import ssl
import sys

import aiohttp
import websockets

PATHS = {"chat": "/api/chat", "generate": "/api/generate", "embeddings": "/api/embeddings"}
UNSAFE = re.compile("[<>&\u2028\u2029]")


def dumps(value):
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    return UNSAFE.sub(lambda m: "\\u%04x" % ord(m.group()), text)


async def relay(ws, http, req):
    rid = dumps(str(req.get("id", "")))
    path = PATHS.get(req.get("op"))
    if path is None:
        await ws.send('{"t":"err","id":%s,"code":"op_denied","message":"op not allowed"}\n' % rid)
        return
    usage = {"prompt_tokens": 0, "eval_tokens": 0, "total_duration_ns": 0, "eval_duration_ns": 0}
    try:
        async with http.post("http://127.0.0.1:11434" + path, data=json.dumps(req.get("payload")),
                             headers={"Content-Type": "application/json"}) as res:
            if res.status != 200:
                raise RuntimeError("ollama status %d" % res.status)
            async for raw in res.content:
                text = raw.decode("utf-8", "replace")
                if not text.strip():
                    continue
                try:
                    value = json.loads(text)
                except ValueError:
                    continue
                await ws.send('{"t":"chunk","id":%s,"delta":%s}\n' % (rid, dumps(value)))
                if isinstance(value, dict) and value.get("done") is True:
                    usage = {"prompt_tokens": value.get("prompt_eval_count", 0),
                             "eval_tokens": value.get("eval_count", 0),
                             "total_duration_ns": value.get("total_duration", 0),
                             "eval_duration_ns": value.get("eval_duration", 0)}
        await ws.send('{"t":"end","id":%s,"usage":%s}\n' % (rid, dumps(usage)))
    except Exception as e:  # the broker hears about every failure
        await ws.send('{"t":"err","id":%s,"code":"ollama_error","message":%s}\n' % (rid, dumps(str(e))))


async def main(url):
    tls = ssl.create_default_context() if url.startswith("wss:") else None
    hello = {"t": "hello", "protocol": 1, "token": "bench-token", "agent_id": "python", "agent_version": "0",
             "capabilities": {"models": ["llama3.1:8b"], "gpu": "unknown", "vram_mb": 0, "max_concurrency": 8}}
    tasks = set()
    async with aiohttp.ClientSession() as http, websockets.connect(
            url, ssl=tls, max_size=16 << 20, compression=None, ping_interval=None) as ws:
        await ws.send(dumps(hello) + "\n")
        await ws.recv()  # the welcome
        async for msg in ws:
            try:
                m = json.loads(msg)
            except ValueError:
                continue
            if not isinstance(m, dict):
                continue
            if m.get("t") == "ping":
                await ws.send('{"t":"pong"}\n')
            elif m.get("t") == "req":
                task = asyncio.create_task(relay(ws, http, m))
                tasks.add(task)
                task.add_done_callback(tasks.discard)


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1]))
    except (websockets.ConnectionClosed, KeyboardInterrupt):
        pass
