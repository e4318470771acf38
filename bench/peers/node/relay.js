'use strict';
// The relay a user might write in Node.js with the ws package: same frames as the agent, JSON compacted
// by parse and stringify, back-pressure through the send callbacks. Usage: node relay.js ws[s]://host:port/path
const http = require('http');
const WebSocket = require('ws');

const paths = { chat: '/api/chat', generate: '/api/generate', embeddings: '/api/embeddings' };
const unsafe = /[<>&\u2028\u2029]/g;
const escape = (s) => s.replace(unsafe, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
const json = (v) => escape(JSON.stringify(v));
const keepAlive = new http.Agent({ keepAlive: true });

const ws = new WebSocket(process.argv[2], { perMessageDeflate: false, maxPayload: 16 << 20 });
let welcomed = false;

ws.on('open', () => {
  ws.send(json({ t: 'hello', protocol: 1, token: 'bench-token', agent_id: 'node', agent_version: '0',
    capabilities: { models: ['llama3.1:8b'], gpu: 'unknown', vram_mb: 0, max_concurrency: 8 } }) + '\n');
});
ws.on('message', (data) => {
  if (!welcomed) {
    welcomed = true;
    return;
  }
  let msg;
  try {
    msg = JSON.parse(data);
  } catch {
    return;
  }
  if (msg === null || typeof msg !== 'object') return;
  if (msg.t === 'ping') ws.send('{"t":"pong"}\n');
  if (msg.t === 'req') relay(msg);
});
ws.on('close', () => process.exit(0));
ws.on('error', () => process.exit(1));

function relay(req) {
  const id = json(String(req.id));
  const fail = (text) => ws.send(`{"t":"err","id":${id},"code":"ollama_error","message":${json(text)}}\n`);
  const path = paths[req.op];
  if (!path) return ws.send(`{"t":"err","id":${id},"code":"op_denied","message":"op not allowed"}\n`);
  const usage = { prompt_tokens: 0, eval_tokens: 0, total_duration_ns: 0, eval_duration_ns: 0 };
  const post = http.request({ host: '127.0.0.1', port: 11434, path, method: 'POST', agent: keepAlive,
    headers: { 'Content-Type': 'application/json' } }, (res) => {
    if (res.statusCode !== 200) {
      res.resume();
      return fail('ollama status ' + res.statusCode);
    }
    res.setEncoding('utf8');
    let rest = '';
    let unsent = 0;
    const sent = () => {
      if (--unsent < 64 && res.isPaused()) res.resume();
    };
    const line = (text) => {
      if (text.trim() === '') return;
      let v;
      try {
        v = JSON.parse(text);
      } catch {
        return;
      }
      ws.send(`{"t":"chunk","id":${id},"delta":${json(v)}}\n`, sent);
      if (++unsent > 256) res.pause();
      if (v && v.done === true) {
        usage.prompt_tokens = v.prompt_eval_count || 0;
        usage.eval_tokens = v.eval_count || 0;
        usage.total_duration_ns = v.total_duration || 0;
        usage.eval_duration_ns = v.eval_duration || 0;
      }
    };
    res.on('data', (piece) => {
      rest += piece;
      let nl;
      while ((nl = rest.indexOf('\n')) >= 0) {
        line(rest.slice(0, nl));
        rest = rest.slice(nl + 1);
      }
    });
    res.on('end', () => {
      line(rest);
      ws.send(`{"t":"end","id":${id},"usage":${json(usage)}}\n`);
    });
    res.on('error', (e) => fail(String(e)));
  });
  post.on('error', (e) => fail(String(e)));
  post.end(JSON.stringify(req.payload));
}
