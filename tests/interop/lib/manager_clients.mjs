// connect-node clients of the running manager: gRPC over HTTP/2 and gRPC-Web
// over HTTP/1.1. Importing them from here lets scripts outside this folder
// use the packages installed in it.
import { createClient } from "@connectrpc/connect";
import { createGrpcTransport, createGrpcWebTransport } from "@connectrpc/connect-node";

export { Code, ConnectError } from "@connectrpc/connect";

export function managerClients(service, address) {
  const baseUrl = `http://${address}`;
  return {
    grpc: createClient(service, createGrpcTransport({ baseUrl, httpVersion: "2" })),
    grpcWeb: createClient(service, createGrpcWebTransport({ baseUrl, httpVersion: "1.1" })),
  };
}
