// Sixteen clients at once, each calling get_notes 200 times on one song; prints the calls per
// second and whether every answer equalled the first. Usage: node parallel_calls.mjs URL TOKEN SONG_ID
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, songId, clients = "16", calls = "200"] = process.argv.slice(2);
async function connect() {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "vorneth-load", version: "1.0.0" });
  await client.connect(transport);
  return client;
}
const first = await connect();
const expected = JSON.stringify(await first.callTool({ name: "get_notes", arguments: { id: songId } }));
const all = await Promise.all(Array.from({ length: Number(clients) }, connect));
const started = performance.now();
let wrong = 0;
await Promise.all(
  all.map(async (client) => {
    for (let i = 0; i < Number(calls); i++) {
      const answer = await client.callTool({ name: "get_notes", arguments: { id: songId } });
      if (JSON.stringify(answer) !== expected) wrong++;
    }
  }),
);
const seconds = (performance.now() - started) / 1000;
console.log(JSON.stringify({ calls: Number(clients) * Number(calls), wrong, perSecond: (Number(clients) * Number(calls)) / seconds }));
for (const client of [first, ...all]) await client.close();
