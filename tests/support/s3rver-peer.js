// Starts the signature-checking S3 peer on 127.0.0.1 for the tests.
// Usage: node s3rver-peer.js DIRECTORY [BUCKET...]
// S3RVER_PEER_PORT picks the port (scripts/run keeps its demo account's endpoint stable);
// a free one otherwise.
// Prints "PORT <n>" on stdout once it listens; stops on SIGTERM or SIGINT.
'use strict'

const S3rver = require('@20minutes/s3rver')

const [directory, ...buckets] = process.argv.slice(2)
if (!directory) {
  console.error('usage: node s3rver-peer.js DIRECTORY [BUCKET...]')
  process.exit(2)
}

const server = new S3rver({
  address: '127.0.0.1',
  port: Number(process.env.S3RVER_PEER_PORT) || 0,
  silent: true,
  directory,
  configureBuckets: buckets.map((name) => ({ name })),
})

server.run().then(
  (address) => {
    process.stdout.write(`PORT ${address.port}\n`)
  },
  (err) => {
    console.error(`s3rver-peer: cannot start: ${err && err.stack ? err.stack : err}`)
    process.exit(1)
  }
)

const stop = () => {
  // Leave even when a client holds a keep-alive connection open.
  setTimeout(() => process.exit(0), 1000).unref()
  server.close().then(
    () => process.exit(0),
    () => process.exit(0)
  )
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
