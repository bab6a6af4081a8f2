// Writes a gzip sibling (name.gz) next to every text asset of the built console, so the
// server can answer a client that accepts gzip without compressing on each request.
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync, constants } from 'node:zlib'

const root = process.argv[2] ?? 'dist'
const worth = /\.(js|mjs|css|html|svg|json|txt|map|ttf|woff)$/
let files = 0
let before = 0
let after = 0
function walk(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) {
      walk(path)
      continue
    }
    if (!worth.test(name)) continue
    const body = readFileSync(path)
    const gz = gzipSync(body, { level: constants.Z_BEST_COMPRESSION })
    // A sibling that saves nothing would only cost a file open.
    if (gz.length >= body.length) continue
    writeFileSync(path + '.gz', gz)
    files++
    before += body.length
    after += gz.length
  }
}
walk(root)
console.log(`compress: ${files} files, ${before} -> ${after} bytes`)
