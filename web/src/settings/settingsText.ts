// The Settings dialog's texts that follow from backend data, kept apart from its components.

export const SUPPORT_EMAIL = "support@vorneth.app";

// The local API's description as "api_info" answers it (null when the local API did not start).
export interface ApiInfo {
  baseUrl: string;
  mcpUrl: string;
  token: string;
  lan: { enabled: boolean; port: number | null; host: string | null; fingerprint: string };
}

export interface PairedDevice {
  id: string;
  name: string | null;
  createdAt: string;
  lastSeenAt: string | null;
}

export interface Pairing {
  deviceId: string;
  svg: string;
  payload: string;
}

const TOKEN_SHOWN_CHARS = 6;

// While hidden the token shows only its start: enough to tell two tokens apart.
export function maskedToken(token: string): string {
  return token.slice(0, TOKEN_SHOWN_CHARS) + "\u2022".repeat(24);
}

export function claudeCommand(info: Pick<ApiInfo, "mcpUrl" | "token">, tokenShown: "full" | "short" = "full"): string {
  const token = tokenShown === "full" ? info.token : `${info.token.slice(0, TOKEN_SHOWN_CHARS)}\u2026`;
  return `claude mcp add --transport http vorneth ${info.mcpUrl} --header "Authorization: Bearer ${token}"`;
}

// The LAN server's address once it listens and the computer has a LAN address.
export function lanAddress(lan: ApiInfo["lan"]): string | null {
  if (lan.host === null || lan.port === null) return null;
  return `https://${lan.host}:${lan.port}`;
}

// The QR code goes into the page only as an image, never as markup.
export function svgDataUrl(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

const MINUTE_MS = 60_000;

export function relativeTime(lastSeenAt: string, now: number = Date.now()): string {
  const minutes = Math.round((now - Date.parse(lastSeenAt)) / MINUTE_MS);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours} h ago`;
  return `${Math.round(hours / 24)} d ago`;
}

export function seenText(lastSeenAt: string | null, now: number = Date.now()): string {
  return lastSeenAt === null ? "Not yet used" : `Seen ${relativeTime(lastSeenAt, now)}`;
}
