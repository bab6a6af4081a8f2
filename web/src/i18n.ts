import { createI18n } from 'vue-i18n'

const zh = {
  app: { title: '岱徕小程序管理后台', lang: 'English' },
  login: {
    title: '登录', username: '用户名', password: '密码', captcha: '验证码',
    captchaImage: '验证码图片，点击刷新', submit: '登录', required: '请填写{0}',
  },
  nav: { menu: '导航', account: '个人中心', logout: '退出登录', toggle: '展开或收起导航' },
  act: {
    search: '查询', reset: '重置', add: '新增', edit: '编辑', view: '查看', delete: '删除', export: '导出',
    save: '保存', cancel: '取消', confirm: '确定', upload: '上传图片', qr: '签到码', download: '下载 PNG',
    points: '赠送积分', resetPwd: '重置密码', freeze: '冻结', unfreeze: '解冻', signups: '报名记录',
    answers: '答卷', detail: '详情', ops: '操作', pageSize: '每页条数', addResource: '添加接口', remove: '移除', refresh: '刷新',
  },
  msg: {
    saved: '已保存', deleted: '已删除', confirmDelete: '确定删除这条记录吗？', changed: '记录已被他人修改，已重新加载最新内容',
    expired: '登录已过期，请重新登录', tooLong: '{0}最长 {1} 个字符', noPage: '没有可用的页面', empty: '暂无数据',
    pwdChanged: '密码已修改', pwdMismatch: '两次输入的新密码不一致', resetDone: '密码已重置为默认密码', dragHint: '拖动节点调整顺序或层级',
    pointsDone: '积分已调整',
  },
  field: {
    id: 'ID', name: '名称', status: '状态', createdAt: '创建时间', updatedAt: '更新时间', created_at: '创建时间',
    updated_at: '更新时间', title: '标题', img: '图片', link: '链接', sequence: '排序', code: '编码', username: '用户名',
    password: '密码', phone: '手机号', email: '邮箱', remark: '备注', description: '描述', type: '类型', path: '路径',
    properties: '属性', parent_id: '上级菜单', resources: '接口资源', roles: '角色', menus: '菜单权限', level: '级别',
    trace_id: '追踪号', user_id: '用户ID', tag: '标签', message: '消息', stack: '调用栈', data: '数据',
    login_name: '登录名', user_name: '用户姓名', userName: '用户名', traceID: '追踪号', time: '时间',
    questionId: '问卷', method: '方法', change: '变动积分', reason: '原因', old_password: '原密码',
    new_password: '新密码', confirm_password: '确认新密码', content: '内容', key: '键', value: '值',
  },
  status: {
    enabled: '启用', disabled: '停用', activated: '正常', freezed: '冻结', active: '显示', inactive: '隐藏',
    UNCHECK: '未核销', CHECKED: '已核销', debug: '调试', info: '信息', warn: '警告', error: '错误',
    page: '页面', button: '按钮',
  },
  page: { account: '个人中心', profile: '个人资料', password: '修改密码', ledger: '积分明细', orders: '兑换订单' },
}

const en: typeof zh = {
  app: { title: 'Console', lang: '中文' },
  login: {
    title: 'Sign in', username: 'User name', password: 'Password', captcha: 'Captcha',
    captchaImage: 'Captcha image, click to reload', submit: 'Sign in', required: '{0} is required',
  },
  nav: { menu: 'Navigation', account: 'My account', logout: 'Sign out', toggle: 'Show or hide navigation' },
  act: {
    search: 'Search', reset: 'Reset', add: 'Add', edit: 'Edit', view: 'View', delete: 'Delete', export: 'Export',
    save: 'Save', cancel: 'Cancel', confirm: 'OK', upload: 'Upload image', qr: 'Check-in code', download: 'Download PNG',
    points: 'Give points', resetPwd: 'Reset password', freeze: 'Freeze', unfreeze: 'Unfreeze', signups: 'Sign-ups',
    answers: 'Answers', detail: 'Details', ops: 'Actions', pageSize: 'Rows per page', addResource: 'Add route', remove: 'Remove', refresh: 'Refresh',
  },
  msg: {
    saved: 'Saved', deleted: 'Deleted', confirmDelete: 'Delete this record?', changed: 'The record was changed by someone else; reloaded',
    expired: 'Your session ended, please sign in again', tooLong: '{0}: at most {1} characters', noPage: 'No page available', empty: 'No data',
    pwdChanged: 'Password changed', pwdMismatch: 'The new passwords differ', resetDone: 'Password reset to the default', dragHint: 'Drag nodes to reorder or move them',
    pointsDone: 'Points changed',
  },
  field: {
    id: 'ID', name: 'Name', status: 'Status', createdAt: 'Created', updatedAt: 'Updated', created_at: 'Created',
    updated_at: 'Updated', title: 'Title', img: 'Image', link: 'Link', sequence: 'Order', code: 'Code', username: 'User name',
    password: 'Password', phone: 'Phone', email: 'E-mail', remark: 'Remark', description: 'Description', type: 'Type', path: 'Path',
    properties: 'Properties', parent_id: 'Parent', resources: 'Routes', roles: 'Roles', menus: 'Menus', level: 'Level',
    trace_id: 'Trace', user_id: 'User ID', tag: 'Tag', message: 'Message', stack: 'Stack', data: 'Data',
    login_name: 'Login', user_name: 'User', userName: 'User name', traceID: 'Trace', time: 'Time',
    questionId: 'Questionnaire', method: 'Method', change: 'Change', reason: 'Reason', old_password: 'Old password',
    new_password: 'New password', confirm_password: 'Repeat new password', content: 'Content', key: 'Key', value: 'Value',
  },
  status: {
    enabled: 'Enabled', disabled: 'Disabled', activated: 'Active', freezed: 'Frozen', active: 'Shown', inactive: 'Hidden',
    UNCHECK: 'Unchecked', CHECKED: 'Checked', debug: 'Debug', info: 'Info', warn: 'Warning', error: 'Error',
    page: 'Page', button: 'Button',
  },
  page: { account: 'My account', profile: 'Profile', password: 'Change password', ledger: 'Points ledger', orders: 'Orders' },
}

const saved = localStorage.getItem('quendo.console.lang')
export const i18n = createI18n({
  legacy: false,
  locale: saved === 'en' ? 'en' : 'zh',
  fallbackLocale: 'zh',
  messages: { zh, en },
})

export const t = (key: string, args?: unknown[]) => i18n.global.t(key, (args ?? []) as any) as string
export const isEn = () => i18n.global.locale.value === 'en'

export function setLang(lang: 'zh' | 'en') {
  i18n.global.locale.value = lang
  localStorage.setItem('quendo.console.lang', lang)
  document.documentElement.lang = lang === 'en' ? 'en' : 'zh-CN'
}

// An English label from a key: "maxSignupNum" -> "Max signup num".
export function humanize(key: string): string {
  const s = key.replace(/_/g, ' ').replace(/([a-z0-9])([A-Z])/g, '$1 $2').toLowerCase()
  return s.charAt(0).toUpperCase() + s.slice(1)
}

export function statusLabel(v: string): string {
  const k = 'status.' + v
  const s = t(k)
  return s === k ? v : s
}
