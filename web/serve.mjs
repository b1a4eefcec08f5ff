#!/usr/bin/env node
// Development server for the video page: serves the page's own files on
// http://localhost:8766 (bound to 127.0.0.1 only), an origin the engine allows.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const ROOT = path.dirname(fileURLToPath(import.meta.url));

// Only the page itself; never the tests, the tooling or node_modules.
const FILES = {
  '/index.html': 'text/html; charset=utf-8',
  '/styles.css': 'text/css; charset=utf-8',
  '/app.js': 'text/javascript; charset=utf-8',
  '/api.js': 'text/javascript; charset=utf-8',
  '/jobs.js': 'text/javascript; charset=utf-8',
  '/tools.js': 'text/javascript; charset=utf-8',
  '/tools.css': 'text/css; charset=utf-8',
};

const SECURITY_HEADERS = {
  'cache-control': 'no-cache',
  'x-content-type-options': 'nosniff',
  'referrer-policy': 'no-referrer',
  'content-security-policy':
    "default-src 'self'; img-src 'self' data:; connect-src http://127.0.0.1:8767 http://localhost:8767; object-src 'none'; base-uri 'none'; frame-ancestors 'none'",
};

// Request handler, shared with the tests' HTTPS server for the public origin.
export function pageHandler(root = ROOT) {
  return async (req, res) => {
    const pathname = new URL(req.url, 'http://page.invalid').pathname;
    const name = pathname === '/' ? '/index.html' : pathname;
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { allow: 'GET, HEAD', 'content-type': 'text/plain; charset=utf-8' });
      res.end('不支持此请求方法。\n');
      return;
    }
    const type = FILES[name];
    if (!type) {
      res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8', ...SECURITY_HEADERS });
      res.end('找不到这个文件。\n');
      return;
    }
    try {
      const body = await readFile(path.join(root, name.slice(1)));
      res.writeHead(200, { 'content-type': type, 'content-length': body.length, ...SECURITY_HEADERS });
      res.end(req.method === 'HEAD' ? undefined : body);
    } catch {
      res.writeHead(500, { 'content-type': 'text/plain; charset=utf-8' });
      res.end('读取文件失败。\n');
    }
  };
}

export function startPageServer({ host = '127.0.0.1', port = 8766, root = ROOT } = {}) {
  const server = createServer(pageHandler(root));
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server));
  });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const port = Number(process.env.ZARNEL_PAGE_PORT || 8766);
  try {
    const server = await startPageServer({ port });
    console.log(`视频页面：http://localhost:${server.address().port}/`);
  } catch (err) {
    console.error(`无法在 127.0.0.1:${port} 上提供页面：${err.message}`);
    process.exit(1);
  }
  const stop = () => process.exit(0);
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}
