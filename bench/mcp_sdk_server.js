// The official SDK's stateless streamable HTTP server doing the benchmark's
// work: one trivial tool, JSON answers, a fresh server and transport per
// request (the SDK's stateless pattern). Prints "port <n>" once listening.
//   node bench/mcp_sdk_server.js
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const sdk = path.resolve(path.dirname(fileURLToPath(import.meta.url)),
  '../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm');
const { McpServer } = await import(`${sdk}/server/mcp.js`);
const { StreamableHTTPServerTransport } = await import(`${sdk}/server/streamableHttp.js`);

function build() {
  const server = new McpServer({ name: 'sdk-bench', version: '1.0.0' });
  server.registerTool('test_simple_text', { description: 'Returns simple text' }, async () => ({
    content: [{ type: 'text', text: 'This is a simple text response for testing.' }],
  }));
  return server;
}

const httpServer = http.createServer(async (req, res) => {
  const server = build();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on('close', () => {
    transport.close();
    server.close();
  });
  const chunks = [];
  for await (const c of req) chunks.push(c);
  await server.connect(transport);
  await transport.handleRequest(req, res, JSON.parse(Buffer.concat(chunks).toString('utf8')));
});
httpServer.keepAliveTimeout = 60000;
httpServer.listen(0, '127.0.0.1', () => console.log(`port ${httpServer.address().port}`));
process.on('SIGTERM', () => process.exit(0));
