// An MCP server built with the official SDK, for our client to talk to:
//   node sdk_server.js stdio      serves on standard input and output
//   node sdk_server.js http       stateless streamable HTTP on 127.0.0.1,
//                                 printing its port (JSON answers)
import http from 'node:http';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { z } from 'zod';

let cancelled = 0;

function build() {
  const server = new McpServer({ name: 'sdk-peer', version: '1.0.0' });
  server.registerTool(
    'echo',
    { description: 'Echoes its text', inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text: `echo: ${text}` }] }),
  );
  server.registerTool(
    'wait_for_cancel',
    { description: 'Waits until cancelled (at most 30 s)' },
    async (extra) =>
      new Promise((resolve) => {
        const done = setTimeout(() => resolve({ content: [{ type: 'text', text: 'finished' }] }), 30000);
        extra.signal.addEventListener('abort', () => {
          clearTimeout(done);
          cancelled++;
          resolve({ content: [{ type: 'text', text: 'cancelled' }] });
        });
      }),
  );
  server.registerTool('cancelled_count', { description: 'How many waits were cancelled' }, async () => ({
    content: [{ type: 'text', text: String(cancelled) }],
  }));
  for (let i = 0; i < 3; i++) {
    server.registerTool(`filler_${i}`, { description: 'Does nothing' }, async () => ({ content: [] }));
  }
  return server;
}

const mode = process.argv[2];
if (mode === 'stdio') {
  await build().connect(new StdioServerTransport());
} else {
  // Stateless: a fresh server and transport per request.
  const httpServer = http.createServer(async (req, res) => {
    const server = build();
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => {
      transport.close();
      server.close();
    });
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const text = Buffer.concat(chunks).toString('utf8');
    await server.connect(transport);
    await transport.handleRequest(req, res, text ? JSON.parse(text) : undefined);
  });
  httpServer.listen(0, '127.0.0.1', () => console.log(httpServer.address().port));
  process.on('SIGTERM', () => httpServer.close(() => process.exit(0)));
}
