// The official SDK client against the fixture server built on our layer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { eventually } from '../helpers.js';
import { startFixture } from './helpers.js';

let fixture;
let client;

before(async () => {
  fixture = await startFixture();
  client = new Client({ name: 'e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(fixture.url)));
});

after(async () => {
  await client?.close();
  await fixture?.stop();
});

test('initialize names the server and negotiates the newest version', () => {
  assert.deepEqual(client.getServerVersion(), { name: 'nuvra-fixture', version: '1.0.0' });
  assert.equal(client.getInstructions(), 'Fixture server for tests.');
  assert.ok(client.getServerCapabilities().tools);
});

test('tools/list shows the schema derived from the typed input', async () => {
  const { tools } = await client.listTools();
  const add = tools.find((t) => t.name === 'add');
  assert.deepEqual(add, {
    name: 'add',
    description: 'Adds two integers',
    inputSchema: {
      type: 'object',
      properties: {
        a: { type: 'integer', description: 'First addend' },
        b: { type: 'integer', description: 'Second addend' },
      },
      required: ['a', 'b'],
      additionalProperties: false,
    },
  });
});

test('tools/call: typed result, validation error, error result, image, structured', async () => {
  assert.deepEqual(await client.callTool({ name: 'add', arguments: { a: 2, b: 40 } }), {
    content: [{ type: 'text', text: '42' }],
  });
  const invalid = await client.callTool({ name: 'add', arguments: { a: 'two', b: 1 } });
  assert.equal(invalid.isError, true);
  assert.equal(invalid.content[0].text, 'validating "arguments": property "a": want integer, got string');
  const failed = await client.callTool({ name: 'test_error_handling', arguments: {} });
  assert.deepEqual(failed, {
    content: [{ type: 'text', text: 'This tool intentionally returns an error for testing' }],
    isError: true,
  });
  const image = await client.callTool({ name: 'test_image_content' });
  assert.equal(image.content[0].type, 'image');
  assert.equal(image.content[0].mimeType, 'image/png');
  assert.equal(Buffer.from(image.content[0].data, 'base64').subarray(1, 4).toString(), 'PNG');
  const structured = await client.callTool({ name: 'add_structured', arguments: { a: 1, b: 2 } });
  assert.deepEqual(structured.structuredContent, { sum: 3 });
  assert.deepEqual(structured.content, [{ type: 'text', text: '{"sum":3}' }]);
});

test('an unknown tool is a JSON-RPC error -32602', async () => {
  await assert.rejects(client.callTool({ name: 'nope' }), (e) => e.code === -32602);
});

test('progress notifications arrive on the event stream', async () => {
  const seen = [];
  await client.callTool({ name: 'test_tool_with_progress' }, undefined, { onprogress: (p) => seen.push(p) });
  assert.deepEqual(seen, [
    { progress: 0, total: 100 },
    { progress: 50, total: 100 },
    { progress: 100, total: 100 },
  ]);
});

test('prompts', async () => {
  const { prompts } = await client.listPrompts();
  assert.ok(prompts.some((p) => p.name === 'test_prompt_with_arguments'));
  const got = await client.getPrompt({ name: 'test_prompt_with_arguments', arguments: { arg1: 'a', arg2: 'b' } });
  assert.deepEqual(got.messages, [{ role: 'user', content: { type: 'text', text: "Prompt with arguments: arg1='a', arg2='b'" } }]);
  await assert.rejects(client.getPrompt({ name: 'test_prompt_with_arguments', arguments: { arg1: 'a' } }), (e) => e.code === -32602);
});

test('resources and templates', async () => {
  const { resources } = await client.listResources();
  assert.ok(resources.some((r) => r.uri === 'test://static-text'));
  const text = await client.readResource({ uri: 'test://static-text' });
  assert.deepEqual(text.contents, [
    { uri: 'test://static-text', mimeType: 'text/plain', text: 'This is the content of the static text resource.' },
  ]);
  const fromTemplate = await client.readResource({ uri: 'test://template/7/data' });
  assert.deepEqual(JSON.parse(fromTemplate.contents[0].text), { id: '7', templateTest: true, data: 'Data for ID: 7' });
  await assert.rejects(client.readResource({ uri: 'test://missing' }), (e) => e.code === -32002);
});

test('aborting a call cancels the tool on the server', async () => {
  const count = async (name) => Number((await client.callTool({ name })).content[0].text);
  const before = await count('cancelled_count');
  const started = await count('waits_started_count');
  const abort = new AbortController();
  const call = client.callTool({ name: 'wait_for_cancel' }, undefined, { signal: abort.signal });
  call.catch(() => {}); // awaited below
  // Abort only once the server runs the tool.
  await eventually(async () => (await count('waits_started_count')) === started + 1);
  abort.abort('stop');
  await assert.rejects(call);
  await eventually(async () => (await count('cancelled_count')) === before + 1).catch(() => {});
  assert.equal(await count('cancelled_count'), before + 1);
});
