// The manager's service as dynamic messages, read from the descriptor set that
// the build compiles from proto/ondara_manager.proto. Runs in Node and in the
// browser page alike, so it takes the bytes rather than a path.
import { create, createFileRegistry, fromBinary, toBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";

export const SERVICE_NAME = "ondara_manager.OndaraManager";
export const INVALID_SESSION_MESSAGE = "The provided client session ID is invalid or has expired.";
export const VERSION = {
  baseVersion: "0.1.6",
  gitHash: "6a6a2dd",
  fullVersion: "0.1.6-6a6a2dd",
  transport: "Web",
};

export function loadManagerService(descriptorSetBytes) {
  const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, descriptorSetBytes));
  const service = registry.getService(SERVICE_NAME);
  if (!service) throw new Error(`${SERVICE_NAME} is missing from the descriptor set`);
  const schema = (name) => {
    const found = registry.getMessage(`ondara_manager.${name}`);
    if (!found) throw new Error(`ondara_manager.${name} is missing from the descriptor set`);
    return found;
  };
  return {
    service,
    schema,
    make: (name, init) => create(schema(name), init),
    encode: (name, init) => toBinary(schema(name), create(schema(name), init)),
    decode: (name, bytes) => fromBinary(schema(name), bytes),
  };
}

export const SESSION_ID_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
