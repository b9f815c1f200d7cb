// An independent tus 1.0.0 server for the client's interop test: the npm
// packages @tus/server and @tus/file-store behind the few things our files
// API adds. It checks the bearer session, keeps the upload's destination,
// names the node ("files-node-id") when an upload completes, and answers
// GET /files/api/v1/nodes/<id> for the client's final read.
//
//   node tus_server.mjs <npm prefix> <store folder> <session>
// Prints "PORT <n>" once it listens on 127.0.0.1.
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const [prefix, folder, session] = process.argv.slice(2);
if (!prefix || !folder || !session) {
  console.error('usage: node tus_server.mjs <npm prefix> <store folder> <session>');
  process.exit(2);
}
const requireFrom = createRequire(path.join(path.resolve(prefix), 'package.json'));
const load = async (name) => import(pathToFileURL(requireFrom.resolve(name)).href);
const { Server } = await load('@tus/server');
const { FileStore } = await load('@tus/file-store');

const UPLOADS = '/files/api/v1/uploads';
const NODES = '/files/api/v1/nodes/';
const nodes = new Map();

const refuse = (status, message) => ({
  status_code: status,
  body: JSON.stringify({ message }),
});

const tus = new Server({
  path: UPLOADS,
  datastore: new FileStore({ directory: folder }),
  async onIncomingRequest(req) {
    if (req.headers.get('authorization') !== `Bearer ${session}`) throw refuse(401, 'signed out');
  },
  async onUploadCreate(req, upload) {
    const query = new URL(req.url).searchParams;
    const meta = upload.metadata ?? {};
    if (meta.node === undefined && meta.filename === undefined) throw refuse(400, 'upload-metadata needs a filename');
    const scope = query.get('scope');
    const parent = query.get('parent_id');
    if (meta.filename !== undefined && !scope && !parent) throw refuse(400, 'no destination');
    return { metadata: { ...meta, dest_scope: scope ?? '', dest_parent: parent ?? '' } };
  },
  async onUploadFinish(req, upload) {
    const meta = upload.metadata ?? {};
    const id = meta.node ?? `n_${upload.id}`;
    nodes.set(id, {
      id,
      parent_id: meta.dest_parent || null,
      kind: 'file',
      name: meta.filename ?? id,
      owner_id: 'u_interop',
      scope: meta.dest_scope === 'shared' ? 'shared' : 'personal',
      size: upload.size,
      current_version_id: `v_${upload.id}`,
      access: 'owner',
      metadata_version: 'm1',
      upload_id: upload.id,
    });
    return { headers: { 'files-node-id': id } };
  },
});

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === UPLOADS || url.pathname.startsWith(UPLOADS + '/')) {
    tus.handle(req, res);
    return;
  }
  const answer = (status, body) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  if (req.headers.authorization !== `Bearer ${session}`) return answer(401, { message: 'signed out' });
  if (req.method === 'GET' && url.pathname.startsWith(NODES)) {
    const node = nodes.get(decodeURIComponent(url.pathname.slice(NODES.length)));
    if (node) return answer(200, node);
  }
  answer(404, { message: 'not found' });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
const stop = () => process.exit(0);
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
