// Starts the signature-checking S3 peer on 127.0.0.1 for the tests.
// Usage: node s3rver-peer.js DIRECTORY [BUCKET...]
// S3RVER_PEER_PORT picks the port (scripts/run keeps its demo account's endpoint stable);
// a free one otherwise.
// Prints "PORT <n>" on stdout once it listens; stops on SIGTERM or SIGINT.
'use strict'

const crypto = require('node:crypto')
const S3rver = require('@20minutes/s3rver')

// s3rver seals the continuation token of every truncated listing with single DES, which OpenSSL 3
// keeps in its legacy provider only: without it (as Debian's Node runs), every listing past
// 1,000 objects fails with ERR_OSSL_EVP_UNSUPPORTED. Triple DES with one key three times over is
// the same cipher, in the default provider: the tokens stay what they were.
function desWorks() {
  try {
    crypto.createCipheriv('des', Buffer.alloc(8), Buffer.alloc(8))
    return true
  } catch (err) {
    return false
  }
}
if (!desWorks()) {
  const tripled = (key) => Buffer.concat([key, key, key])
  const createCipheriv = crypto.createCipheriv
  const createDecipheriv = crypto.createDecipheriv
  crypto.createCipheriv = (algorithm, key, iv, options) =>
    algorithm === 'des'
      ? createCipheriv('des-ede3-cbc', tripled(key), iv, options)
      : createCipheriv(algorithm, key, iv, options)
  crypto.createDecipheriv = (algorithm, key, iv, options) =>
    algorithm === 'des'
      ? createDecipheriv('des-ede3-cbc', tripled(key), iv, options)
      : createDecipheriv(algorithm, key, iv, options)
}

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
