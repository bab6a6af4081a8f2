// The console's first load on loopback in headless Chromium: bytes that crossed the wire
// for the sign-in page (as the browser counts them, compressed where the server
// compressed), and the time from pressing "登录" to the first rows of the first page (a list or the menu tree).
//
// usage: node bench/console/first_load.mjs <base URL> <captcha log file> [user] [password]
// The server must print captcha codes (Util.Captcha.Print) into the log file given.
import { createRequire } from 'node:module'
import { existsSync, readFileSync, mkdtempSync, rmSync, statSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const require = createRequire(path.join(here, '..', '..', 'web', 'package.json'))
const { chromium } = require('playwright-core')
const [base, log, user = 'admin', pwd = 'admin'] = process.argv.slice(2)
const profile = mkdtempSync(path.join(os.tmpdir(), 'quendo-load-'))
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
  viewport: { width: 1280, height: 800 },
})
const page = browser.pages()[0] ?? (await browser.newPage())
const cdp = await page.context().newCDPSession(page)
await cdp.send('Network.enable')
await cdp.send('Network.setCacheDisabled', { cacheDisabled: true })
let bytes = 0
let requests = 0
const byUrl = new Map()
const encoded = new Set()
cdp.on('Network.responseReceived', (e) => {
  byUrl.set(e.requestId, e.response.url)
  const h = Object.fromEntries(Object.entries(e.response.headers).map(([k, v]) => [k.toLowerCase(), v]))
  if (h['content-encoding']) encoded.add(e.requestId)
})
// What an answer would weigh as the gzip sibling of web/dist, when the server sent it plain.
const dist = path.join(here, '..', '..', 'web', 'dist')
let asSiblings = 0
const sizes = []
cdp.on('Network.loadingFinished', (e) => {
  bytes += e.encodedDataLength
  const url = byUrl.get(e.requestId) ?? '?'
  sizes.push([url, e.encodedDataLength])
  const file = path.join(dist, new URL(url, base).pathname)
  const gz = file + '.gz'
  asSiblings += !encoded.has(e.requestId) && url.startsWith(base) && existsSync(gz) ? statSync(gz).size : e.encodedDataLength
  requests++
})
const cap = page.waitForResponse((r) => r.url().includes('/api/v1/captcha/id'))
await page.goto(base + '/#/login', { waitUntil: 'networkidle' })
const signInBytes = bytes
const signInRequests = requests
const signInSiblings = asSiblings
const id = (await (await cap).json()).data.captcha_id
await page.waitForTimeout(300)
const digits = new RegExp(`captcha ${id} (\\d+)`).exec(readFileSync(log, 'utf8'))[1]
await page.getByLabel('用户名').fill(user)
await page.getByLabel('密码').fill(pwd)
await page.getByLabel('验证码').fill(digits)
const t0 = performance.now()
await page.getByRole('button', { name: '登录' }).click()
await page.locator('.el-table__row, .el-table__empty-text, .el-tree-node').first().waitFor()
const toList = performance.now() - t0
console.log(`sign-in page: ${signInRequests} requests, ${signInBytes} bytes on the wire (captcha image included); ` +
  `${signInSiblings} bytes with every asset as its .gz sibling`)
if (process.env.VERBOSE) for (const [u, n] of sizes) console.log(`  ${n}\t${u.replace(base, '')}`)
console.log(`sign-in to first list page: ${toList.toFixed(0)} ms, ${bytes - signInBytes} more bytes`)
await browser.close()
rmSync(profile, { recursive: true, force: true })
