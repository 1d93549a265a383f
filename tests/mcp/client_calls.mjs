// Drives our MCP server with the official client over streamable HTTP and prints what it saw as
// one JSON object, for the C++ test to check. Usage: node client_calls.mjs URL TOKEN SONG_ID
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, songId] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "vorneth-test", version: "1.0.0" });
await client.connect(transport);

const seen = {
  serverVersion: client.getServerVersion(),
  instructions: client.getInstructions(),
  capabilities: client.getServerCapabilities(),
  tools: (await client.listTools()).tools,
  getNotes: await client.callTool({ name: "get_notes", arguments: { id: songId } }),
  playerState: await client.callTool({ name: "player_state" }),
  getSongWithoutId: await client.callTool({ name: "get_song", arguments: {} }),
};
try {
  await client.callTool({ name: "no_such_tool", arguments: {} });
  seen.unknownTool = "answered";
} catch (error) {
  seen.unknownTool = { code: error.code, message: error.message };
}
await transport.terminateSession();
await client.close();
console.log(JSON.stringify(seen));
