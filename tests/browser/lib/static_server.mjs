// A tiny HTTP server on 127.0.0.1 (a secure context for the page) serving fixed pages.
import http from 'node:http';

// pages: { '/path': 'html text' }. Resolves with { url, close() }.
export function serveStatic(pages) {
  const server = http.createServer((req, res) => {
    const page = pages[new URL(req.url, 'http://x').pathname];
    if (page === undefined) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(page);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        close: () => new Promise((r) => {
          server.close(() => r());
          server.closeAllConnections();  // the browser keeps its connection alive
        }),
      });
    });
  });
}
