// A Streamable HTTP MCP server for the client's tests: one stateful session,
// one "echo" tool, on 127.0.0.1 at a free port (printed as the first line).
// The SDK is imported by its path under build/peers (ESM ignores NODE_PATH).
// Usage: node tools/mcp_http_server.mjs [peers folder, default build/peers]
import http from 'node:http';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { pathToFileURL } from 'node:url';

const peers = path.resolve(process.argv[2] || 'build/peers', 'node_modules');
const load = (p) => import(pathToFileURL(path.join(peers, p)).href);
const { McpServer } = await load('@modelcontextprotocol/sdk/dist/esm/server/mcp.js');
const { StreamableHTTPServerTransport } = await load('@modelcontextprotocol/sdk/dist/esm/server/streamableHttp.js');
const { z } = await load('zod/index.js');

const server = new McpServer({ name: 'http-echo', version: '1.0.0' });
server.registerTool('echo', { description: 'Echo a message', inputSchema: { message: z.string() } },
  async ({ message }) => ({ content: [{ type: 'text', text: 'Echo: ' + message }] }));
const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: () => randomUUID() });
await server.connect(transport);

const httpd = http.createServer(async (req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', async () => {
    let parsed;
    try { parsed = body ? JSON.parse(body) : undefined; } catch { parsed = undefined; }
    await transport.handleRequest(req, res, parsed);
  });
});
httpd.listen(0, '127.0.0.1', () => {
  process.stdout.write(httpd.address().port + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
