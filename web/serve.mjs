// A small static server for the page on localhost: web/ at /, the repository's examples/ at
// /examples/. Sends the WebAssembly MIME type (for streaming compilation) and the two headers
// that make the page cross-origin isolated, which the threaded build of the engine needs.
// Usage: node web/serve.mjs [port] [--plain]   (default 8080; 0 picks a free port, printed on start)
//   --plain: as a plain static server would, without the two headers and the examples' list (for
//   trying the page as it runs elsewhere: single-thread, and the list says where the examples are)
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const roots = [['/examples/', path.join(here, '..', 'examples')], ['/', here]];
const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.wasm': 'application/wasm', '.json': 'application/json',
  '.toml': 'text/plain; charset=utf-8', '.png': 'image/png', '.svg': 'image/svg+xml',
};

export function startServer(port = 8080, host = '127.0.0.1', { plain = false } = {}) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    let pathname = decodeURIComponent(url.pathname);
    if (pathname === '/') pathname = '/index.html';
    if (pathname === '/examples/' && !plain) {
      // The design files of examples/, for the page's list of examples.
      fs.readdir(roots[0][1], (err, names) => {
        const list = err ? [] : names.filter((n) => n.endsWith('.toml')).sort();
        res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' }).end(JSON.stringify(list));
      });
      return;
    }
    const [prefix, dir] = roots.find(([p]) => pathname.startsWith(p));
    const file = path.normalize(path.join(dir, pathname.slice(prefix.length)));
    if (!file.startsWith(dir) || file.includes(`${path.sep}node_modules${path.sep}`)) {
      res.writeHead(403).end();
      return;
    }
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
        return;
      }
      const headers = { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
      if (!plain) {
        headers['Cross-Origin-Opener-Policy'] = 'same-origin';
        headers['Cross-Origin-Embedder-Policy'] = 'require-corp';
      }
      res.writeHead(200, headers);
      res.end(data);
    });
  });
  return new Promise((resolve) => server.listen(port, host, () => resolve(server)));
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const args = process.argv.slice(2);
  const plain = args.includes('--plain');
  const port = Number(args.find((a) => a !== '--plain') ?? 8080);
  const server = await startServer(port, '127.0.0.1', { plain });
  console.log(`ZELK designer: http://localhost:${server.address().port}/`);
}
