import { useQuery } from "@tanstack/react-query";
import { invoke } from "../bridge";
import type { ApiInfo, PairedDevice } from "./settingsText";

// The dialog only reads these; every change it asks for comes back through "db:invalidated".
export function useApiInfo() {
  return useQuery({ queryKey: ["api"], queryFn: () => invoke<ApiInfo | null>("api_info") });
}

export function useApiDevices() {
  return useQuery({ queryKey: ["api-devices"], queryFn: () => invoke<PairedDevice[]>("api_list_devices") });
}

export function useTelemetryEnabled() {
  return useQuery({ queryKey: ["telemetry"], queryFn: () => invoke<boolean>("telemetry_enabled") });
}
