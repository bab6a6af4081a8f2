// The newcomer's walk through the console in headless Chromium against the real server:
// root signs in through the image captcha (digits read back from the server's output),
// makes a role from the seeded pages and a user holding it; the user signs in, sets up an
// area, a category and a product with an uploaded image, opens a reception centre's
// check-in code and is not shown a page it was not given; a customer then signs in through
// the mini program and exchanges points, and the user finds the order and the ledger rows
// in the console, gives points there and takes the list out as a workbook. Any console
// error or failed request fails the walk.
//
// usage: node walk.mjs <quendo binary> [screenshot directory]
// CONSOLE_MENU names another menu file.
import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { createRequire } from 'node:module'
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import zlib from 'node:zlib'

const here = path.dirname(fileURLToPath(import.meta.url))
const source = path.resolve(here, '..', '..')
const web = path.join(source, 'web')
const require = createRequire(path.join(web, 'package.json'))
const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium'
const binary = process.argv[2] && path.resolve(process.argv[2])
const shots = process.argv[3]

function skip(why) {
  console.log('skip: ' + why)
  process.exit(77)
}
if (!binary) throw new Error('usage: node walk.mjs <quendo binary>')
if (!existsSync(chromiumPath)) skip('no ' + chromiumPath)
if (!existsSync(path.join(web, 'dist', 'index.html'))) throw new Error('web/dist missing: run make build')
const { chromium } = require('playwright-core')

const rootPwd = '21232f297a57a5a743894a0e4a801fc3' // MD5 of "admin"
// A 2x2 PNG, the product's cover.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==',
  'base64',
)

// The members of a zip archive by name, as text (stored or deflated), read through its
// central directory; throws when the bytes are no zip.
function unzip(buf) {
  if (!buf.subarray(0, 2).equals(Buffer.from('PK'))) throw new Error('no zip: ' + buf.subarray(0, 16).toString('hex'))
  const end = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]))
  if (end < 0) throw new Error('no zip directory')
  const out = new Map()
  let at = buf.readUInt32LE(end + 16)
  for (let n = buf.readUInt16LE(end + 10); n > 0; n--) {
    const method = buf.readUInt16LE(at + 10)
    const size = buf.readUInt32LE(at + 20)
    const nameLen = buf.readUInt16LE(at + 28)
    const skip = nameLen + buf.readUInt16LE(at + 30) + buf.readUInt16LE(at + 32)
    const name = buf.toString('utf8', at + 46, at + 46 + nameLen)
    const local = buf.readUInt32LE(at + 42)
    const start = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28)
    const data = buf.subarray(start, start + size)
    out.set(name, (method === 8 ? zlib.inflateRawSync(data) : data).toString('utf8'))
    at += 46 + skip
  }
  return out
}

const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer()
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Polls until fn gives a truthy value or the bound passes.
async function until(what, fn, bound = 30000) {
  const end = Date.now() + bound
  for (;;) {
    const v = await fn().catch(() => undefined)
    if (v) return v
    if (Date.now() > end) throw new Error('timed out waiting for ' + what)
    await sleep(100)
  }
}

const work = mkdtempSync(path.join(os.tmpdir(), 'quendo-console-'))
const port = await freePort()
const base = `http://127.0.0.1:${port}`
mkdirSync(path.join(work, 'test'))
cpSync(path.join(source, 'configs', 'dev', 'middleware.toml'), path.join(work, 'test', '05-middleware.toml'))
cpSync(process.env.CONSOLE_MENU ?? path.join(source, 'configs', 'menu.json'), path.join(work, 'menu.json'))
cpSync(path.join(source, 'configs', 'rbac_model.conf'), path.join(work, 'rbac_model.conf'))
// The built console, copied so that uploads can be served beside it.
cpSync(path.join(web, 'dist'), path.join(work, 'static'), { recursive: true })
writeFileSync(
  path.join(work, 'test', '10-server.toml'),
  `[General]
DisablePrintConfig = true
MenuFile = "menu.json"
[General.Root]
Username = "admin"
Password = "${rootPwd}"
[General.HTTP]
Addr = "127.0.0.1:${port}"
ShutdownTimeout = 5
[Logger]
Level = "warn"
# The log view reads what this hook writes.
[[Logger.Hooks]]
Enable = true
Type = "db"
Level = "warn"
[Logger.Hooks.Options]
DBType = "sqlite3"
DSN = "quendo.db"
[Middleware.Auth]
SigningKey = "${randomBytes(48).toString('base64')}"
[Storage.DB]
Type = "sqlite3"
DSN = "quendo.db"
AutoMigrate = true
[Middleware.Policy]
AutoLoadInterval = 1
[Util.Captcha]
Print = true
[Util.Messenger]
TrustClientSign = true
[FileConfig]
UploadDir = "${path.join(work, 'static', 'upload')}"
StaticPrefix = "/upload"
`,
)

let out = ''
const server = spawn(binary, ['start', '-d', work, '-c', 'test', '-s', path.join(work, 'static')], {
  cwd: work,
  stdio: ['ignore', 'pipe', 'pipe'],
})
server.stdout.on('data', (d) => (out += d))
server.stderr.on('data', (d) => (out += d))

let browser
let page
let leaving = false
let failed = false
const problems = []
try {
  await until('the server', async () => (await fetch(base + '/health')).ok)

  const printed = (head) =>
    until('a line starting ' + head, async () => {
      const at = out.lastIndexOf(head)
      const end = at < 0 ? -1 : out.indexOf('\n', at)
      return end < 0 ? undefined : out.slice(at + head.length, end).trim()
    })

  async function api(method, p, body, token) {
    const headers = {}
    if (token) headers.Authorization = 'Bearer ' + token
    if (body !== undefined) headers['Content-Type'] = 'application/json'
    const res = await fetch(base + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) })
    const json = await res.json().catch(() => null)
    return { status: res.status, json, data: json?.data }
  }

  // A new empty profile in the work directory.
  // Signs in through the API, as the mini-program part of the walk needs a console token.
  async function apiSignIn(username, password) {
    const { data } = await api('GET', '/api/v1/captcha/id')
    await fetch(`${base}/api/v1/captcha/image?id=${data.captcha_id}`)
    const code = await printed(`captcha ${data.captcha_id} `)
    const login = await api('POST', '/api/v1/login', { username, password, captcha_id: data.captcha_id, captcha_code: code })
    return login.data.access_token
  }

  browser = await chromium.launchPersistentContext(path.join(work, 'chromium'), {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
    viewport: { width: 1280, height: 800 },
    acceptDownloads: true,
  })
  page = browser.pages()[0] ?? (await browser.newPage())
  // The page's clock runs as the real one until the walk moves it on (token renewal).
  await page.clock.install()
  page.setDefaultTimeout(20000)
  // Answers the walk provokes on purpose: [status, URL pattern].
  const provoked = []
  const isProvoked = (status, url) => provoked.some(([s, re]) => s === status && re.test(url))
  page.on('console', (m) => {
    if (m.type() !== 'error') return
    const status = /status of (\d+)/.exec(m.text())?.[1]
    if (status && isProvoked(Number(status), m.location()?.url ?? '')) return
    problems.push('console: ' + m.text())
  })
  page.on('pageerror', (e) => problems.push('page error: ' + e.message))
  page.on('requestfailed', (r) => {
    // A picture replaced before it loaded is cancelled by the browser, not failed.
    if (r.failure()?.errorText === 'net::ERR_ABORTED' && (leaving || r.resourceType() === 'image')) return
    problems.push(`request failed: ${r.method()} ${r.url()} ${r.failure()?.errorText}`)
  })
  page.on('response', async (r) => {
    if (r.status() < 400 || isProvoked(r.status(), r.url())) return
    const body = await r.text().catch(() => '')
    problems.push(`answer ${r.status()}: ${r.request().method()} ${r.url()} ${r.request().postData() ?? ''} -> ${body.slice(0, 300)}`)
  })

  // Every input in sight has a name a screen reader can say.
  async function checkLabels(where) {
    const unnamed = await page.evaluate(() =>
      [...document.querySelectorAll('input:not([type=hidden]):not([type=file]), textarea')]
        .filter((e) => e.offsetParent !== null)
        .filter((e) => !(e.labels?.length || e.getAttribute('aria-label') || e.getAttribute('aria-labelledby')))
        .map((e) => e.outerHTML.slice(0, 100)),
    )
    if (unnamed.length) problems.push(`inputs without a label on ${where}: ${unnamed.join(' | ')}`)
  }
  // A picture without the passing notices of earlier steps.
  async function shot(name) {
    if (!shots) return
    await page.evaluate(() => document.querySelectorAll('.el-message').forEach((e) => e.remove()))
    await page.screenshot({ path: path.join(shots, `console-${name}.png`) })
  }

  // Signs in through the page; the captcha digits come from the server's output.
  async function signIn(user, pwd) {
    // Calls still under way when the walk leaves the page are cancelled, not failed.
    leaving = true
    await page.goto('about:blank')
    leaving = false
    const captcha = page.waitForResponse((r) => r.url().includes('/api/v1/captcha/id'))
    await page.goto(base + '/#/login')
    const id = (await (await captcha).json()).data.captcha_id
    await page.locator('img[alt]').first().waitFor()
    await until('the captcha image', () => page.locator('form img').evaluate((i) => i.complete && i.naturalWidth > 0))
    const digits = await printed(`captcha ${id} `)
    await page.getByLabel(/^(用户名|User name)$/).fill(user)
    await page.getByLabel(/^(密码|Password)$/).fill(pwd)
    await page.getByLabel(/^(验证码|Captcha)$/).fill(digits)
    if (user === 'admin') {
      await shot('sign-in')
      await checkLabels('the sign-in page')
      await page.getByRole('button', { name: /^(登录|Sign in)$/ }).click()
    } else {
      // From the keyboard: Enter in the last field sends the form.
      await page.getByLabel(/^(验证码|Captcha)$/).press('Enter')
    }
    await page.locator('nav > .el-menu').waitFor({ state: 'attached' })
    // The first page the user holds opens by itself.
    await page.locator('.el-card__header h2').first().waitFor()
  }

  const menuItem = (name) => page.locator('nav .el-menu-item', { hasText: new RegExp(`^${name}$`) })
  async function openPage(name, group) {
    const sub = page.locator('nav .el-sub-menu', { has: page.locator('.el-sub-menu__title', { hasText: new RegExp(`^${group}$`) }) })
    // The menu opens the group of the page shown by itself; open it only when closed.
    if ((await sub.getAttribute('aria-expanded')) !== 'true') await sub.locator('.el-sub-menu__title').click()
    await until('the group ' + group, async () => (await sub.getAttribute('aria-expanded')) === 'true')
    await menuItem(name).click()
    await page.locator('.el-card__header h2', { hasText: name }).waitFor()
    await page.locator('.el-table, .el-tree').first().waitFor()
  }
  const dialog = () => page.locator('.el-dialog').last()
  const item = (label) => dialog().locator('.el-form-item', { has: page.locator('.el-form-item__label', { hasText: new RegExp(`^${label}$`) }) })
  async function pick(label, option) {
    await item(label).locator('.el-select').click()
    await page.locator('.el-select-dropdown__item:visible', { hasText: option }).first().click()
    // A multiple choice keeps its list open until the focus leaves it.
    if (await page.locator('.el-select-dropdown:visible').count()) await dialog().locator('.el-dialog__title').click()
  }
  async function saveDialog() {
    await dialog().getByRole('button', { name: /^(保存|Save)$/ }).click()
    await page.locator('.el-message--success').last().waitFor()
    await dialog().waitFor({ state: 'hidden' })
  }
  const treeNode = (name) =>
    page.locator('.el-dialog .el-tree-node__content', { has: page.locator('span', { hasText: new RegExp(`^${name}$`) }) }).first()

  // Root: a role of some seeded pages and a user holding it.
  await signIn('admin', 'admin')
  await openPage('角色管理', '系统管理')
  await page.getByRole('button', { name: '新增', exact: true }).click()
  await item('编码').locator('input').fill('ops')
  await item('名称').locator('input').fill('运营')
  for (const name of ['区域', '楼盘', '权益产品', '客户', '积分明细', '兑换订单']) {
    await treeNode(name).locator('.el-checkbox').click()
    await treeNode(name).locator('.el-checkbox.is-checked').waitFor()
  }
  await treeNode('客户管理').scrollIntoViewIfNeeded()
  await shot('role-editor')
  await checkLabels('the role editor')
  await saveDialog()
  await openPage('用户管理', '系统管理')
  await page.getByRole('button', { name: '新增', exact: true }).click()
  await item('用户名').locator('input').fill('ops')
  await item('名称').locator('input').fill('小王')
  await item('密码').locator('input').fill('123456')
  await pick('角色', '运营')
  await saveDialog()
  // Every page root holds opens from its generated description without a fault, and the
  // English switch relabels the chrome.
  const paths = await page.evaluate(() =>
    [...document.querySelectorAll('nav .el-menu-item')].map((e) => e.textContent.trim()),
  )
  for (const hash of ['/system/menu', '/system/role', '/system/user', '/system/logger', '/customer/customer', '/customer/balance',
    '/customer/product-order', '/content/banner', '/content/notice', '/content/company', '/content/area',
    '/content/reception-center', '/content/common', '/content/upload', '/product/product', '/product/product-category',
    '/activity/activity', '/activity/activity-detail', '/activity/questionnaire', '/activity/qeustion-detail',
    '/member/grade', '/member/point']) {
    await page.goto(base + '/#' + hash)
    await page.locator('.el-card__header h2').waitFor()
    await page.locator('.el-table__empty-text, .el-table__row, .el-tree-node, .el-upload').first().waitFor()
  }
  if (paths.length < 22) throw new Error('root sees ' + paths.length + ' pages: ' + paths.join(' '))

  // The menu editor: a new menu granting a route picked from the document; a button
  // dragged above its first sibling, where the stored order follows.
  await page.goto(base + '/#/system/menu')
  await page.locator('.el-card__header').getByRole('button', { name: '新增' }).click()
  await item('编码').locator('input').fill('report')
  await item('名称').locator('input').fill('报表')
  await item('路径').locator('input').fill('/report')
  await dialog().getByRole('button', { name: '添加接口' }).click()
  await item('接口资源').locator('.el-select').click()
  await page.keyboard.type('/api/v1/loggers')
  await page.locator('.el-select-dropdown__item:visible', { hasText: 'GET /api/v1/loggers' }).first().click()
  await saveDialog()
  await page.locator('.el-tree-node__content', { hasText: '报表' }).first().waitFor()
  const rootToken = await page.evaluate(() => JSON.parse(sessionStorage.getItem('quendo.console.token')).access_token)
  const menusNow = async () => (await api('GET', '/api/v1/menus?includeResources=true', undefined, rootToken)).data
  const report = (await menusNow()).find((m) => m.code === 'report')
  if (report?.resources?.[0]?.path !== '/api/v1/loggers') throw new Error('the new menu: ' + JSON.stringify(report))
  const areaNode = page.locator('.el-tree-node', { has: page.locator(':scope > .el-tree-node__content', { hasText: 'area · ' }) })
  const button = (code) => areaNode.locator('.el-tree-node__content', { hasText: `${code} · ` })
  await button('view').scrollIntoViewIfNeeded()
  // The drag goes where the rows were measured: wait until the tree has stopped moving.
  await until('the menu tree at rest', async () => {
    if (await page.locator('.el-card .el-loading-mask').count()) return false
    const a = await button('delete').boundingBox()
    await sleep(300)
    const b = await button('delete').boundingBox()
    return a && b && a.y === b.y
  })
  await button('delete').dragTo(button('view'), { targetPosition: { x: 60, y: 2 } })
  await page.locator('.el-message--success').last().waitFor()
  await until('the new order stored', async () => {
    const area = (await menusNow()).flatMap((m) => m.children ?? []).find((m) => m.code === 'area')
    return area.children.map((c) => c.code).join() === 'delete,view,add,edit,export'
  })
  await page.getByRole('button', { name: 'English' }).click()
  await page.getByRole('button', { name: 'Sign out' }).waitFor()
  await page.getByRole('button', { name: '中文' }).click()
  await page.getByRole('button', { name: '退出登录' }).click()
  await page.getByLabel('用户名').waitFor()

  // The grant reaches the policy within its reload interval.
  const probe = await apiSignIn('ops', 'e10adc3949ba59abbe56e057f20f883e')
  await until('the grant', async () => (await api('GET', '/api/v1/products', undefined, probe)).status === 200)

  // The user: an area, a category and a product with an uploaded cover.
  await signIn('ops', '123456')
  const shown = await page.locator('nav').innerText()
  for (const name of ['用户管理', '角色管理', '菜单管理', '活动']) if (shown.includes(name)) throw new Error(`page ${name} shown to a user without it`)
  await openPage('区域', '内容管理')
  await page.getByRole('button', { name: '新增', exact: true }).click()
  await item('名称').locator('input').fill('成都')
  await saveDialog()
  await page.locator('.el-table', { hasText: '成都' }).waitFor()
  await openPage('产品分类', '权益产品')
  await page.getByRole('button', { name: '新增', exact: true }).click()
  await item('分类名称').locator('input').fill('体检')
  await saveDialog()
  await openPage('权益产品', '权益产品')
  await page.getByRole('button', { name: '新增', exact: true }).click()
  await pick('分类id', '体检')
  await item('名称').locator('input').fill('体检套餐')
  await item('兑换积分金额').locator('input').fill('40')
  await item('库存').locator('input').fill('3')
  await item('最大兑换数量').locator('input').fill('1')
  await item('封面图').locator('input[type=file]').setInputFiles({ name: 'cover.png', mimeType: 'image/png', buffer: png })
  await until('the cover preview', () => item('封面图').locator('img').evaluate((i) => i.complete && i.naturalWidth > 0))
  await pick('城市id', '成都')
  await shot('form')
  await checkLabels('the product form')
  await saveDialog()
  await page.locator('.el-table', { hasText: '体检套餐' }).waitFor()
  await until('the cover in the list', () => page.locator('.el-table img').first().evaluate((i) => i.complete && i.naturalWidth > 0))

  // A reception centre and its check-in code.
  await openPage('楼盘', '内容管理')
  await page.getByRole('button', { name: '新增', exact: true }).click()
  await item('名称').locator('input').fill('样板间')
  await saveDialog()
  await page.getByRole('button', { name: '签到码' }).first().click()
  await until('the QR code', () => dialog().locator('img').evaluate((i) => i.complete && i.naturalWidth > 100))
  const qrDownload = page.waitForEvent('download')
  await dialog().getByRole('button', { name: '下载 PNG' }).click()
  const qrFile = await (await qrDownload).path()
  if (!readFileSync(qrFile).subarray(1, 4).equals(Buffer.from('PNG'))) throw new Error('the downloaded code is no PNG')
  await dialog().locator('.el-dialog__headerbtn').click()

  // A page the user was not given stays closed, also when addressed directly.
  await page.goto(base + '/#/system/user')
  await page.locator('.el-empty').waitFor()
  if (await page.locator('.el-table').count()) throw new Error('a page not given was shown')

  // The mini program: a customer signs in, binds a phone, gets points and exchanges.
  const app = await api('POST', '/api/v1/apps/login', { wxSign: 'wx-console-walk' })
  if (app.status !== 200) throw new Error('mini-program sign-in: ' + JSON.stringify(app.json))
  const customer = app.data.access_token
  const phone = '13900001234'
  await api('GET', '/api/v1/apps/sms/' + phone, undefined, customer)
  const code = await printed(`向手机号 ${phone} 发送验证码: `)
  const bind = await api('POST', '/api/v1/apps/bind', { phone, code, avatar: 'a.png' }, customer)
  if (bind.status !== 200) throw new Error('bind: ' + JSON.stringify(bind.json))
  const me = (await api('GET', '/api/v1/apps/me', undefined, customer)).data
  const root = await apiSignIn('admin', rootPwd)

  // The user gives the new customer points (the role's "points" button).
  await openPage('客户', '客户管理')
  await page.locator('.el-table__row', { hasText: phone }).getByRole('button', { name: '赠送积分' }).click()
  await dialog().getByLabel('变动积分').fill('150')
  await dialog().getByLabel('原因').fill('开户赠送')
  await dialog().getByRole('button', { name: '确定' }).click()
  await page.locator('.el-message--success', { hasText: '积分已调整' }).waitFor()
  const given = (await api('GET', `/api/v1/customers/${me.id}`, undefined, root)).data
  if (given.balance !== 150) throw new Error('the balance after giving points: ' + JSON.stringify(given))
  const productId = (await api('GET', '/api/v1/products?name=' + encodeURIComponent('体检套餐'), undefined, root)).data[0].id
  const exchange = await api('POST', `/api/v1/apps/products/${productId}/exchange`, { quantity: 1 }, customer)
  if (exchange.status !== 200) throw new Error('exchange: ' + JSON.stringify(exchange.json))

  // The console shows the order and the ledger rows on the customer.
  await page.getByRole('button', { name: '查询' }).click()
  await page.locator('.el-table__row', { hasText: phone }).getByRole('button', { name: '详情' }).click()
  const drawer = page.locator('.el-drawer')
  await drawer.locator('.sub', { hasText: '积分明细' }).locator('.el-table__row').nth(1).waitFor()
  await drawer.locator('.sub', { hasText: '兑换订单' }).locator('.el-table__row', { hasText: '未核销' }).waitFor()
  const ledgerText = await drawer.locator('.sub', { hasText: '积分明细' }).innerText()
  for (const want of ['-40', '150']) if (!ledgerText.includes(want)) throw new Error(`ledger lacks ${want}: ${ledgerText}`)
  await drawer.locator('.el-drawer__close-btn').click()

  // The customer list taken out (the role's "export" button): an xlsx workbook, that is a
  // zip holding xl/workbook.xml.
  const dl = page.waitForEvent('download')
  await page.locator('.toolbar').getByRole('button', { name: '导出' }).click()
  const book = unzip(readFileSync(await (await dl).path()))
  if (!book.has('xl/workbook.xml')) throw new Error('the export is no workbook: ' + [...book.keys()].join(' '))
  const cells = [...book].filter(([n]) => /^xl\/(worksheets\/sheet1|sharedStrings)\.xml$/.test(n)).map(([, v]) => v).join('')
  if (!cells.includes(phone)) throw new Error('the workbook lacks the customer ' + phone)

  // A list with filters, for the pictures.
  if (shots) {
    await openPage('积分明细', '客户管理')
    await shot('list')
  }

  // A refusal says so and leaves the user where they are; an edit carries the record's
  // version and a clash says the record changed and reloads it (answers faked in the
  // browser, so these hold whatever the server's own rules).
  await openPage('区域', '内容管理')
  const areaList = /\/api\/v1\/areas\?/
  provoked.push([403, areaList])
  await page.route(areaList, (r) => r.fulfill({ status: 403, contentType: 'application/json', body: '{"success":false,"error":{"id":"forbidden","code":403,"detail":"Forbidden","status":"Forbidden"}}' }))
  await page.getByRole('button', { name: '刷新' }).click()
  await page.locator('.el-message--error', { hasText: '无权限' }).waitFor()
  if (!page.url().endsWith('#/content/area')) throw new Error('a refusal moved the user to ' + page.url())
  await page.unroute(areaList)
  const areaItem = /\/api\/v1\/areas\/\d+$/
  let ifMatch
  let reads = 0
  provoked.push([412, areaItem])
  await page.route(areaItem, async (r) => {
    if (r.request().method() === 'GET') {
      reads++
      const res = await r.fetch()
      return r.fulfill({ response: res, headers: { ...res.headers(), etag: `"v${reads}"` } })
    }
    ifMatch = r.request().headers()['if-match']
    return r.fulfill({ status: 412, contentType: 'application/json', body: '{"success":false,"error":{"id":"precondition_failed","code":412,"detail":"Precondition Failed","status":"Precondition Failed"}}' })
  })
  await page.getByRole('button', { name: '刷新' }).click()
  await page.locator('.el-table__row', { hasText: '成都' }).getByRole('button', { name: '编辑' }).click()
  await item('名称').locator('input').fill('成都东')
  await dialog().getByRole('button', { name: '保存' }).click()
  await page.locator('.el-message--warning', { hasText: '记录已被他人修改' }).waitFor()
  await until('the record read again', async () => reads === 2 && (await item('名称').locator('input').inputValue()) === '成都')
  if (ifMatch !== '"v1"') throw new Error('the edit sent If-Match ' + ifMatch)
  await dialog().getByRole('button', { name: '取消' }).click()
  await page.unroute(areaItem)

  // On a phone: the navigation folds behind its button and nothing runs off the side.
  await page.setViewportSize({ width: 390, height: 844 })
  await page.goto(base + '/#/customer/customer')
  await page.locator('.el-table__row', { hasText: phone }).waitFor()
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
  if (overflow > 0) throw new Error(`the customer page runs ${overflow}px off a 390px screen`)
  await page.getByRole('button', { name: '展开或收起导航' }).click()
  await menuItem('区域').click()
  await page.locator('.el-card__header h2', { hasText: '区域' }).waitFor()
  await page.locator('.el-table', { hasText: '成都' }).waitFor()

  await checkLabels('the area page on a phone')
  // A token is renewed before it ends: a day on, the tab holds a new one that works.
  const held = () => page.evaluate(() => JSON.parse(sessionStorage.getItem('quendo.console.token')))
  const first = await held()
  await page.clock.fastForward((first.expires_at - Math.floor(Date.now() / 1000) - 59) * 1000)
  const renewed = await until('a renewed token', async () => {
    const now = await held()
    return now.access_token !== first.access_token && now
  })
  if ((await api('GET', '/api/v1/current/user', undefined, renewed.access_token)).status !== 200) throw new Error('the renewed token does not work')

  // An ended session leads back to sign-in; signing out revokes the token.
  provoked.push([401, areaList])
  await page.route(areaList, (r) => r.fulfill({ status: 401, contentType: 'application/json', body: '{"success":false,"error":{"id":"com.invalid.token","code":401,"detail":"Invalid access token","status":"Unauthorized"}}' }))
  await page.getByRole('button', { name: '刷新' }).click()
  await page.getByLabel('验证码').waitFor()
  if (!page.url().includes('#/login')) throw new Error('a 401 left the user at ' + page.url())
  await page.unroute(areaList)
  await signIn('ops', '123456')
  // Own account: a new password.
  await page.getByRole('button', { name: '小王' }).click()
  await page.getByRole('tab', { name: '修改密码' }).click()
  await page.getByLabel('原密码').fill('123456')
  await page.getByLabel('新密码', { exact: true }).fill('654321')
  await page.getByLabel('确认新密码').fill('654321')
  await page.locator('.el-tab-pane:visible').getByRole('button', { name: '保存' }).click()
  await page.locator('.el-message--success', { hasText: '密码已修改' }).waitFor()
  const token = await page.evaluate(() => JSON.parse(sessionStorage.getItem('quendo.console.token')).access_token)
  if ((await api('GET', '/api/v1/current/user', undefined, token)).status !== 200) throw new Error('the kept token does not work')
  await page.getByRole('button', { name: '退出登录' }).click()
  await page.getByLabel('验证码').waitFor()
  const after = await api('GET', '/api/v1/current/user', undefined, token)
  if (after.status !== 401) throw new Error('the token still works after signing out: ' + after.status)

  if (problems.length) throw new Error('the browser saw:\n  ' + problems.join('\n  '))
  console.log('console walk: 1 passed, 0 failed')
} catch (e) {
  failed = true
  console.error(e.stack ?? e)
  const picture = path.join(os.tmpdir(), 'quendo-console-failure.png')
  if (page && (await page.screenshot({ path: picture }).catch(() => null))) console.error('screen at the failure: ' + picture)
  if (problems.length) console.error('the browser saw:\n  ' + problems.join('\n  '))
  console.error('--- server output (tail) ---\n' + out.slice(-4000))
} finally {
  await browser?.close().catch(() => {})
  server.kill('SIGTERM')
  await Promise.race([new Promise((r) => server.once('exit', r)), sleep(10000)])
  rmSync(work, { recursive: true, force: true })
}
process.exit(failed ? 1 : 0)
